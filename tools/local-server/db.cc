/*
 * Runs SQL on one SQLite connection and turns failures into Error values. A statement made from a
 * Db borrows a prepared handle through take() and returns it through give() when destroyed, so the
 * Db has to outlive it. One made from a raw connection prepares and finalizes its own. Callers
 * bind, step, then read columns; a failure is kept in the statement. Transactions share a depth
 * counter on the Db, which makes inner ones savepoints.
 */
#include "db.h"

#include <sqlite3.h>

#include "base/text.h"

namespace pellix::localserver {

namespace {
Error sqlError(sqlite3* db, std::string_view what) {
  return Error::New(StrFormat("%.*s: %s", static_cast<int>(what.size()), what.data(),
                              db ? sqlite3_errmsg(db) : "no database"));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
      SQLITE_OK) {
    err_ = sqlError(db, "prepare");
    st_ = nullptr;
  }
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(db.raw()), owner_(&db) {
  st_ = db.take(sql);
  if (!st_) err_ = sqlError(db_, "prepare");
}

Stmt::~Stmt() {
  if (owner_ && st_) {
    owner_->give(st_);
  } else {
    sqlite3_finalize(st_);
  }
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may die before Step().
  if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

bool Stmt::Step() {
  // The first error sticks: later calls return false without touching SQLite, and Reset() does not
  // clear it.
  if (!st_ || !err_.ok()) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = sqlError(db_, "step");
  return false;
}

Error Stmt::Run() {
  while (Step()) {
  }
  return err_;
}

void Stmt::Reset() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // SQL NULL reads as an empty string, just as empty text does; IsNull() tells them apart.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::string_view Stmt::View(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Db::~Db() { Close(); }

Error Db::Open(const std::string& path) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still leaves a handle that holds the message, so it is read before
    // Close() drops it.
    Error e = sqlError(db_, "open " + path);
    Close();
    return e;
  }
  sqlite3_busy_timeout(db_, 5000);
  return Error();
}

void Db::Close() {
  // Idle statements belong to this connection and are finalized before it closes.
  for (auto& [sql, sts] : idle_) {
    for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  }
  idle_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Db::take(std::string_view sql) {
  // The handle leaves the store while in use, so two live statements of one text never share a
  // cursor or bindings.
  if (auto it = idle_.find(std::string(sql)); it != idle_.end() && !it->second.empty()) {
    sqlite3_stmt* st = it->second.back();
    it->second.pop_back();
    return st;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

void Db::give(sqlite3_stmt* st) {
  // Reset at once: a statement left mid-way would hold its read snapshot.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // Few of one text are ever in use at once; beyond that they go.
  std::vector<sqlite3_stmt*>& idle = idle_[sqlite3_sql(st)];
  if (idle.size() >= 4) {
    sqlite3_finalize(st);
  } else {
    idle.push_back(st);
  }
}

Error Db::Exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return Error::New("exec: " + text);
  }
  return Error();
}

int64_t Db::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Db::Changes() const { return sqlite3_changes(db_); }

Tx::Tx(Db& db) : db_(db), nested_(db.tx_depth_++ > 0) {
  (void)db_.Exec(nested_ ? "SAVEPOINT tx" : "BEGIN IMMEDIATE");
}

Tx::~Tx() {
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow. Nested
  // levels can share one name because SQLite picks the most recent match.
  if (!done_) (void)db_.Exec(nested_ ? "ROLLBACK TO tx; RELEASE tx" : "ROLLBACK");
  db_.tx_depth_--;
}

Error Tx::Commit() {
  // Set even if the commit fails, since the rollback then happens here and the destructor must not
  // repeat it.
  done_ = true;
  Error e = db_.Exec(nested_ ? "RELEASE tx" : "COMMIT");
  if (!e.ok()) (void)db_.Exec(nested_ ? "ROLLBACK TO tx; RELEASE tx" : "ROLLBACK");
  return e;
}

}  // namespace pellix::localserver
