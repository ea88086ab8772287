#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "base/text.h"

namespace pellix::sqlite {

Error Failure(sqlite3* db, int rc, std::string_view what) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(
             StrFormat("%.*s: %s", static_cast<int>(what.size()), what.data(), msg.c_str()))
      .WithDetail(ResultCode{rc});
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) {
    err_ = Failure(db, rc, "prepare");
    st_ = nullptr;
  }
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(db.raw()), owner_(&db) {
  st_ = db.take(sql);
  if (!st_) err_ = Failure(db_, db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE, "prepare");
}

Stmt::~Stmt() {
  if (owner_ && st_) {
    owner_->give(st_);
  } else {
    sqlite3_finalize(st_);
  }
}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), owner_(o.owner_), st_(std::exchange(o.st_, nullptr)), err_(o.err_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // The statement held before goes with o, whose destructor ends it.
  std::swap(db_, o.db_);
  std::swap(owner_, o.owner_);
  std::swap(st_, o.st_);
  std::swap(err_, o.err_);
  return *this;
}

Error Stmt::Prepare(sqlite3* db, std::string_view sql) {
  if (owner_ && st_) {
    owner_->give(st_);
  } else {
    sqlite3_finalize(st_);
  }
  db_ = db;
  owner_ = nullptr;
  st_ = nullptr;
  err_ = Error();
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  if (rc != SQLITE_OK) {
    return Failure(db, rc, StrFormat("prepare %.*s", static_cast<int>(sql.size()), sql.data()));
  }
  return Error();
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view b) {
  // A null pointer would bind NULL rather than an empty blob.
  if (st_) {
    sqlite3_bind_blob(st_, i, b.data() ? b.data() : "", static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
  }
  return *this;
}

Stmt& Stmt::BindBlobStatic(int i, std::string_view b) {
  if (st_) {
    sqlite3_bind_blob(st_, i, b.data() ? b.data() : "", static_cast<int>(b.size()),
                      SQLITE_STATIC);
  }
  return *this;
}

bool Stmt::Step() {
  if (!st_ || !err_.ok()) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = Failure(db_, rc, "step");
  return false;
}

int Stmt::StepCode() { return sqlite3_step(st_); }

Error Stmt::Run() {
  while (Step()) {
  }
  return err_;
}

Error Stmt::RunAndReset(std::string_view what) {
  int rc = StepCode();
  Reset();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Failure(db_, rc, what);
  return Error();
}

void Stmt::Reset() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const { return std::string(View(col)); }

std::string_view Stmt::View(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::string_view Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Db::~Db() { Close(); }

Error Db::Open(const std::string& path) {
  Close();
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Failure(db_, rc, "open " + path);
    Close();
    return e;
  }
  sqlite3_busy_timeout(db_, 5000);
  return Error();
}

void Db::Close() {
  for (auto& [sql, sts] : idle_) {
    for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  }
  idle_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* Db::take(std::string_view sql) {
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
  if (!done_) (void)db_.Exec(nested_ ? "ROLLBACK TO tx; RELEASE tx" : "ROLLBACK");
  db_.tx_depth_--;
}

Error Tx::Commit() {
  done_ = true;
  Error e = db_.Exec(nested_ ? "RELEASE tx" : "COMMIT");
  if (!e.ok()) (void)db_.Exec(nested_ ? "ROLLBACK TO tx; RELEASE tx" : "ROLLBACK");
  return e;
}

}  // namespace pellix::sqlite
