// A thin SQLite wrapper for the local server's metadata: one connection,
// prepared statements with positional binds, kept for reuse by their text.
// Not thread-safe: the service serialises every use under its own mutex.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_DB_H_
#define PELLIX_TOOLS_LOCAL_SERVER_DB_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pellix::localserver {

class Db;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  // A statement from db's store of prepared ones, handed back (reset) at
  // the end: preparing costs more than running most of ours.
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }

  // True while a row is available; false at the end or on error (see err()).
  bool Step();
  // Runs the statement to its end.
  Error Run();
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  // The column's text without a copy; valid until the next Step or Reset.
  std::string_view View(int col) const;
  bool IsNull(int col) const;

  const Error& err() const { return err_; }

 private:
  sqlite3* db_;
  Db* owner_ = nullptr;  // set when st_ goes back to its store
  sqlite3_stmt* st_ = nullptr;
  Error err_;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Error Open(const std::string& path);
  void Close();
  Error Exec(std::string_view sql);
  int64_t LastInsertId() const;
  int Changes() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  friend class Tx;
  // A prepared statement of this text not in use, or a fresh one (null on
  // error); give() takes it back.
  sqlite3_stmt* take(std::string_view sql);
  void give(sqlite3_stmt* st);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
  int tx_depth_ = 0;  // open Tx objects
};

// BEGIN IMMEDIATE on construction; rolls back unless Commit() succeeded.
// Inside another Tx it is a savepoint: its writes are undone alone when it
// fails, and become durable with the outer transaction.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Error Commit();

 private:
  Db& db_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_DB_H_
