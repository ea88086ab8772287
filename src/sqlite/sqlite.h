// A thin SQLite wrapper: prepared statements with positional binds, a
// connection that keeps its statements for reuse by their text, and
// transactions that nest as savepoints. None of these objects is safe for
// concurrent use: their owner serialises every use of one connection.
#ifndef PELLIX_SQLITE_SQLITE_H_
#define PELLIX_SQLITE_SQLITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pellix::sqlite {

// The SQLite result code behind an Error (an extended one where the
// connection asked for those), so that a caller can tell a busy file from a
// damaged one.
struct ResultCode {
  int rc;
};

// "<what>: <message>", the message being the connection's last one (the
// code's own without a connection); it carries the ResultCode.
Error Failure(sqlite3* db, int rc, std::string_view what);

class Db;

class Stmt {
 public:
  // No statement until Prepare.
  Stmt() = default;
  // Prepared at once; a failure shows in err() as "prepare: <message>".
  Stmt(sqlite3* db, std::string_view sql);
  // A statement from db's store of prepared ones, handed back (reset) at
  // the end: preparing costs more than running most of ours.
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;

  // Prepares sql on db for many runs, in place of the statement held
  // before; a failure as Failure(db, rc, "prepare <sql>").
  Error Prepare(sqlite3* db, std::string_view sql);

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  // Binds a blob (an empty one for empty bytes, never NULL), copied.
  Stmt& BindBlob(int i, std::string_view b);
  // As BindBlob, without a copy: the bytes must outlive the next Reset.
  Stmt& BindBlobStatic(int i, std::string_view b);

  // True while a row is available; false at the end or on error (see err()).
  bool Step();
  // One step for a caller that tells the outcomes apart itself: SQLITE_ROW,
  // SQLITE_DONE or an error code; err() is left as it was.
  int StepCode();
  // Runs the statement to its end.
  Error Run();
  // Runs a statement that returns no rows and resets it at once, so it
  // holds no lock; a failure as Failure(db, rc, what).
  Error RunAndReset(std::string_view what);
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  // The column's text without a copy; valid until the next Step or Reset.
  std::string_view View(int col) const;
  // The column's bytes as a blob without a copy (empty for NULL); valid
  // until the next Step or Reset.
  std::string_view Blob(int col) const;
  bool IsNull(int col) const;

  const Error& err() const { return err_; }

 private:
  sqlite3* db_ = nullptr;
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

}  // namespace pellix::sqlite

#endif  // PELLIX_SQLITE_SQLITE_H_
