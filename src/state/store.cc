#include "state/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>

#include "base/calendar.h"
#include "base/clock.h"
#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/file_lock.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "sqlite/sqlite.h"
#include "state/store_private.h"

namespace pellix::state {
namespace {

constexpr const char* kInitSql =
    "CREATE TABLE IF NOT EXISTS meta(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS base(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS journal(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;";

constexpr std::string_view kMetaKey = "meta";
constexpr std::string_view kSchemaKey = "schema_version";
constexpr int kBusyTimeoutMs = 5000;

bool isBusyCode(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool isBusy(const Error& err) {
  const sqlite::ResultCode* c = As<sqlite::ResultCode>(err);
  return c && isBusyCode(c->rc);
}

bool isDamageCode(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Damage found after the file was opened carries kErrDamaged, so callers
// can tell it apart.
Error damaged(Error err) {
  const sqlite::ResultCode* c = As<sqlite::ResultCode>(err);
  if (c && isDamageCode(c->rc)) {
    return Error::Wrap(err, kErrDamaged, "the sync database is damaged");
  }
  return err;
}

// An SQLite failure as an Error: "<what>: <message>", damage marked.
Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  return damaged(sqlite::Failure(db, rc, what));
}

// The store resets every statement after each use, so it holds no read lock.
using sqlite::Stmt;

Error prepare(Stmt& st, sqlite3* db, const char* sql) { return damaged(st.Prepare(db, sql)); }

Error exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return damaged(Error::New(text).WithDetail(sqlite::ResultCode{rc}));
}

// Runs a PRAGMA that answers with one text row and returns that text.
Result<std::string> pragmaText(sqlite3* db, const char* sql) {
  Stmt st;
  PELLIX_RETURN_IF_ERROR(prepare(st, db, sql));
  int rc = st.StepCode();
  if (rc == SQLITE_ROW) {
    std::string out(st.Blob(0));
    st.Reset();
    return out;
  }
  if (rc == SQLITE_DONE) return std::string();
  Error err = sqliteError(db, rc, sql);
  st.Reset();
  return err;
}

Result<sqlite3*> openConnection(const std::string& path, int flags,
                                int busy_ms = kBusyTimeoutMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

// "YYYYMMDD-HHMMSS" in UTC.
std::string stampUTC(std::chrono::system_clock::time_point t) {
  CivilTime c = CivilFromTime(t);
  return StrFormat("%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.date.year), c.date.month,
                   c.date.day, c.hour, c.minute, c.second);
}

}  // namespace

// --- Impl --------------------------------------------------------------------

class Store::Impl {
 public:
  Impl(std::string path, fsx::FileLock lock, sqlite3* writer)
      : path_(std::move(path)), lock_(std::move(lock)), writer_(writer) {}

  ~Impl() {
    Error ignored = Close();
    (void)ignored;
  }

  Error Close() {
    // Statements first: a connection with live statements does not close.
    get_meta_ = Stmt();
    put_meta_ = Stmt();
    put_base_ = Stmt();
    del_base_ = Stmt();
    put_journal_ = Stmt();
    del_journal_ = Stmt();
    Error first;
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      for (sqlite3* db : readers_) sqlite3_close_v2(db);
      readers_.clear();
    }
    if (writer_) {
      int rc = sqlite3_close(writer_);
      if (rc != SQLITE_OK) first = sqliteError(writer_, rc, "close");
      if (rc != SQLITE_OK) sqlite3_close_v2(writer_);
      writer_ = nullptr;
    }
    (void)lock_.Release();
    return first;
  }

  // Prepares the writer's statements; run once the tables exist.
  Error Prepare() {
    PELLIX_RETURN_IF_ERROR(prepare(get_meta_, writer_, "SELECT v FROM meta WHERE k = ?1"));
    PELLIX_RETURN_IF_ERROR(
        prepare(put_meta_, writer_, "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)"));
    PELLIX_RETURN_IF_ERROR(
        prepare(put_base_, writer_, "INSERT OR REPLACE INTO base(k, v) VALUES(?1, ?2)"));
    PELLIX_RETURN_IF_ERROR(prepare(del_base_, writer_, "DELETE FROM base WHERE k = ?1"));
    PELLIX_RETURN_IF_ERROR(
        prepare(put_journal_, writer_, "INSERT OR REPLACE INTO journal(k, v) VALUES(?1, ?2)"));
    PELLIX_RETURN_IF_ERROR(prepare(del_journal_, writer_, "DELETE FROM journal WHERE k = ?1"));
    return Error();
  }

  // Runs fn inside one write transaction; any error rolls it back.
  template <class Fn>
  Error Write(Fn&& fn) {
    std::lock_guard<std::mutex> l(write_mu_);
    PELLIX_RETURN_IF_ERROR(exec(writer_, "BEGIN IMMEDIATE"));
    Error err;
    try {
      err = fn();
    } catch (const std::exception& e) {
      // Out of memory, or a caller's change that threw: the transaction
      // must not stay open on the shared writer.
      err = Error::New(StrFormat("state: the write failed (%s)", e.what()));
    }
    if (err.ok()) err = exec(writer_, "COMMIT");
    if (!err.ok() && !sqlite3_get_autocommit(writer_)) {
      Error ignored = exec(writer_, "ROLLBACK");
      (void)ignored;
    }
    return err;
  }

  // Reads the stored metadata text on the writer (inside a write
  // transaction); nullopt when there is none.
  Result<std::optional<std::string>> ReadMetaLocked(std::string_view key) {
    get_meta_.BindBlobStatic(1, key);
    int rc = get_meta_.StepCode();
    std::optional<std::string> out;
    if (rc == SQLITE_ROW) out = std::string(get_meta_.Blob(0));
    get_meta_.Reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(writer_, rc, "read meta");
    return out;
  }

  Error PutMetaLocked(std::string_view key, std::string_view value) {
    put_meta_.BindBlobStatic(1, key);
    put_meta_.BindBlobStatic(2, value);
    return damaged(put_meta_.RunAndReset("write meta"));
  }

  Error PutBaseLocked(std::string_view key, std::string_view value) {
    put_base_.BindBlobStatic(1, key);
    put_base_.BindBlobStatic(2, value);
    return damaged(put_base_.RunAndReset("write base entry"));
  }

  Error DelBaseLocked(std::string_view key) {
    del_base_.BindBlobStatic(1, key);
    return damaged(del_base_.RunAndReset("delete base entry"));
  }

  Error PutJournalLocked(std::string_view key, std::string_view value) {
    put_journal_.BindBlobStatic(1, key);
    put_journal_.BindBlobStatic(2, value);
    return damaged(put_journal_.RunAndReset("write journal record"));
  }

  Error DelJournalLocked(std::string_view key) {
    del_journal_.BindBlobStatic(1, key);
    return damaged(del_journal_.RunAndReset("delete journal record"));
  }

  sqlite3* Writer() { return writer_; }

  Error Checkpoint() {
    std::lock_guard<std::mutex> l(write_mu_);
    int rc = sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return sqliteError(writer_, rc, "checkpoint");
    return Error();
  }

  // A reader connection for the length of one call, so reads run beside the
  // writer and beside each other.
  class Reader {
   public:
    Reader(Impl* impl, sqlite3* db) : impl_(impl), db_(db) {}
    ~Reader() { impl_->PutReader(db_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite3* db() const { return db_; }

   private:
    Impl* impl_;
    sqlite3* db_;
  };

  Result<std::unique_ptr<Reader>> GetReader() {
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      if (!readers_.empty()) {
        sqlite3* db = readers_.back();
        readers_.pop_back();
        return std::make_unique<Reader>(this, db);
      }
    }
    auto db = openConnection(path_, SQLITE_OPEN_READWRITE);
    if (!db.ok()) return Error::Wrap(db.error(), "could not open a reader on the sync database");
    sqlite3_exec(*db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    return std::make_unique<Reader>(this, *db);
  }

  void PutReader(sqlite3* db) {
    std::lock_guard<std::mutex> l(pool_mu_);
    if (readers_.size() < kMaxIdleReaders) {
      readers_.push_back(db);
      return;
    }
    sqlite3_close_v2(db);
  }

 private:
  static constexpr size_t kMaxIdleReaders = 4;

  std::string path_;
  fsx::FileLock lock_;
  std::mutex write_mu_;
  sqlite3* writer_ = nullptr;
  Stmt get_meta_, put_meta_, put_base_, del_base_, put_journal_, del_journal_;
  std::mutex pool_mu_;
  std::vector<sqlite3*> readers_;
};

// --- opening -----------------------------------------------------------------

namespace {

// The outcome of one attempt to open: a store, damage (with its reason), or
// an error that is not damage.
struct TryOpen {
  std::unique_ptr<Store::Impl> impl;
  std::string damage;
};

Error initialise(Store::Impl& impl) {
  return impl.Write([&]() -> Error {
    PELLIX_RETURN_IF_ERROR(exec(impl.Writer(), kInitSql));
    PELLIX_RETURN_IF_ERROR(impl.Prepare());
    PELLIX_ASSIGN_OR_RETURN(auto stored, impl.ReadMetaLocked(kSchemaKey));
    std::string want = std::to_string(kSchemaVersion);
    if (stored && *stored != want) {
      return Error::New(StrFormat(
          "the database was written by a different version of Pellix Files (schema %s, "
          "expected %d)",
          stored->c_str(), kSchemaVersion));
    }
    // Written every time, not only when missing: a file that reads well but
    // refuses writes (a header naming an unknown write version makes SQLite
    // open it read-only) must fail here, as damage, rather than in every
    // later call of the engine.
    return impl.PutMetaLocked(kSchemaKey, want);
  });
}

// The verification run before a file is trusted. SQLite finds damaged pages
// only when it reads them, so a file that opens fine could fail any later
// call; quick_check reads every page of every table once. Returns the damage
// reason, or "" for a sound file; sets *busy when another program holds the
// file locked (that is not damage).
std::string verify(sqlite3* db, bool* busy) {
  Stmt st;
  if (Error err = prepare(st, db, "PRAGMA quick_check(1)"); !err.ok()) {
    *busy = isBusy(err);
    return "the database file could not be opened (" + std::string(sqlite3_errmsg(db)) + ")";
  }
  int rc = st.StepCode();
  *busy = isBusyCode(rc);
  std::string answer = rc == SQLITE_ROW ? std::string(st.Blob(0)) : sqlite3_errmsg(db);
  st.Reset();
  if (rc == SQLITE_ROW && answer == "ok") return "";
  if (rc == SQLITE_ROW || (rc & 0xff) == SQLITE_CORRUPT) {
    return "the database file is damaged (" + answer + ")";
  }
  return "the database file could not be opened (" + answer + ")";
}

Error inUse(const std::string& path) {
  return Error::From(kErrInUse, "another copy of Pellix Files is using " + path);
}

Result<TryOpen> tryOpen(const std::string& path, const Store::Options& options) {
  TryOpen out;
  // A lock of our own on the database file, apart from SQLite's: a second
  // Store, in this process or another, is kept out; SQLite itself may open
  // the file meanwhile.
  auto lock = fsx::LockFile(path, fsx::LockOptions{options.lock_wait, /*let_others_open=*/true});
  if (!lock.ok()) {
    if (Is(lock.error(), fsx::kErrLocked)) return inUse(path);
    out.damage = "the database file could not be opened (" + lock.error().Text() + ")";
    return out;
  }
  auto db = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           static_cast<int>(options.lock_wait.count()));
  if (!db.ok()) {
    out.damage = "the database file could not be opened (" + db.error().Text() + ")";
    return out;
  }
  // Until the file has passed the check, closing must not write into it
  // (a checkpoint would), so that a damaged file is set aside as it was.
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto impl = std::make_unique<Store::Impl>(path, std::move(*lock), *db);

  // Another program (a database browser, say) holding SQLite's own locks
  // past the wait makes the file busy, not damaged: it is left alone.
  bool busy = false;
  if (std::string why = verify(*db, &busy); !why.empty()) {
    if (busy) return inUse(path);
    out.damage = std::move(why);
    return out;
  }
  auto mode = pragmaText(*db, "PRAGMA journal_mode = WAL");
  if (!mode.ok() || *mode != "wal") {
    if (!mode.ok() && isBusy(mode.error())) return inUse(path);
    std::string why = mode.ok() ? "journal mode " + *mode : mode.error().Text();
    out.damage = "the database file could not be opened (" + why + ")";
    return out;
  }
  if (Error err = exec(*db, "PRAGMA synchronous = FULL"); !err.ok()) {
    if (isBusy(err)) return inUse(path);
    out.damage = "the database file could not be opened (" + err.Text() + ")";
    return out;
  }
  detail::SecureDatabaseFiles(path);
  if (Error err = initialise(*impl); !err.ok()) {
    if (isBusy(err)) return inUse(path);
    out.damage = err.Text();
    return out;
  }
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  sqlite3_busy_timeout(*db, kBusyTimeoutMs);
  out.impl = std::move(impl);
  return out;
}

// Moves the damaged file aside, never over an earlier copy (two damaged
// files within one second get "-2", "-3" ... after the time), with its
// write-ahead log and index when they exist: a fresh database must not
// replay a log written for the old file. Returns the new name.
Result<std::string> setAside(const std::string& path) {
  fsx::FS& fs = fsx::RealFs();
  const std::string stamp = path + ".corrupt-" + stampUTC(SystemClock().Now());
  std::string to = stamp;
  for (int n = 2;; n++) {
    Error err = fs.RenameNoReplace(path, to);
    if (err.ok()) break;
    if (!fsx::IsExist(err) || n > 100) return err;
    to = stamp + "-" + std::to_string(n);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!fs.Lstat(path + suffix).ok()) continue;
    PELLIX_RETURN_IF_ERROR(fs.RenameNoReplace(path + suffix, to + suffix));
  }
  return to;
}

Result<TryOpen> tryOpenCaught(const std::string& path, const Store::Options& options) {
  try {
    return tryOpen(path, options);
  } catch (const std::exception& e) {
    TryOpen out;
    out.damage = StrFormat("the database file is damaged (%s)", e.what());
    return out;
  }
}

}  // namespace

namespace {

// Shared by every Store, so that a value one store showed is never shown by
// another (a store reopened at the same address included).
std::atomic<uint64_t> base_versions{0};

}  // namespace

Store::Store(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)), base_version_(++base_versions) {}

void Store::bumpBaseVersion() { base_version_.store(++base_versions, std::memory_order_release); }

Store::~Store() {
  Error ignored = Close();
  (void)ignored;
}

Result<OpenResult> Store::Open(const std::string& path) { return Open(path, Options()); }

Result<OpenResult> Store::Open(const std::string& path, const Options& options) {
  std::string folder = fsx::ParentDir(path);
  PELLIX_RETURN_IF_ERROR(detail::EnsureDatabaseFolder(folder.empty() ? "." : folder));
  OpenResult res;
  res.created = fsx::IsNotExist(fsx::RealFs().Lstat(path).error());

  PELLIX_ASSIGN_OR_RETURN(TryOpen first, tryOpenCaught(path, options));
  if (first.impl) {
    res.store.reset(new Store(path, std::move(first.impl)));
    return res;
  }
  auto moved = setAside(path);
  if (!moved.ok()) {
    return Error::Wrap(moved.error(),
                       StrFormat("the sync database at %s is damaged and could not be set aside",
                                 path.c_str()));
  }
  const std::string& to = *moved;
  res.rebuilt = true;
  res.created = true;
  res.set_aside_as = to;
  res.reason = first.damage;
  PELLIX_ASSIGN_OR_RETURN(TryOpen second, tryOpenCaught(path, options));
  if (!second.impl) {
    return Error::New("could not create a new sync database");
  }
  res.store.reset(new Store(path, std::move(second.impl)));
  return res;
}

Error Store::Close() {
  std::unique_lock<std::shared_mutex> l(close_mu_);
  if (!impl_) return Error();
  Error err = impl_->Close();
  impl_.reset();
  bumpBaseVersion();
  return err;
}

#define PELLIX_STORE_OPEN_OR_RETURN()                          \
  std::shared_lock<std::shared_mutex> open_lock_(close_mu_);   \
  if (!impl_) return Error::From(kErrClosed)

Result<std::optional<Meta>> Store::Meta() {
  PELLIX_STORE_OPEN_OR_RETURN();
  PELLIX_ASSIGN_OR_RETURN(auto reader, impl_->GetReader());
  Stmt st;
  PELLIX_RETURN_IF_ERROR(prepare(st, reader->db(), "SELECT v FROM meta WHERE k = ?1"));
  st.BindBlobStatic(1, kMetaKey);
  int rc = st.StepCode();
  if (rc == SQLITE_DONE) return std::optional<state::Meta>();
  if (rc != SQLITE_ROW) return sqliteError(reader->db(), rc, "read meta");
  auto m = DecodeMeta(st.Blob(0));
  if (!m.ok()) return std::optional<state::Meta>();
  return std::optional<state::Meta>(std::move(*m));
}

Error Store::PutMeta(const state::Meta& meta) {
  PELLIX_STORE_OPEN_OR_RETURN();
  std::string text = EncodeMeta(meta);
  return impl_->Write([&] { return impl_->PutMetaLocked(kMetaKey, text); });
}

Result<Meta> Store::UpdateMeta(const std::function<void(state::Meta&)>& change) {
  PELLIX_STORE_OPEN_OR_RETURN();
  state::Meta out;
  Error err = impl_->Write([&]() -> Error {
    PELLIX_ASSIGN_OR_RETURN(auto stored, impl_->ReadMetaLocked(kMetaKey));
    state::Meta m;
    if (stored) {
      auto decoded = DecodeMeta(*stored);
      if (decoded.ok()) m = std::move(*decoded);
    }
    change(m);
    std::string text = EncodeMeta(m);
    PELLIX_RETURN_IF_ERROR(impl_->PutMetaLocked(kMetaKey, text));
    out = std::move(m);
    return Error();
  });
  if (!err.ok()) return err;
  return out;
}

Result<Base> Store::LoadBase() {
  PELLIX_STORE_OPEN_OR_RETURN();
  PELLIX_ASSIGN_OR_RETURN(auto reader, impl_->GetReader());
  Stmt st;
  PELLIX_RETURN_IF_ERROR(prepare(st, reader->db(), "SELECT k, v FROM base ORDER BY k"));
  // Sized for the whole base up front: growing a table of a million entries
  // step by step costs a fifth of the load. The count is only a hint.
  Base base;
  base.Reserve(1024);
  {
    Stmt c;
    PELLIX_RETURN_IF_ERROR(prepare(c, reader->db(), "SELECT count(*) FROM base"));
    if (c.StepCode() == SQLITE_ROW && c.Int(0) > 1024) {
      base.Reserve(static_cast<size_t>(c.Int(0)));
    }
    c.Reset();
  }
  Entry e;
  for (;;) {
    int rc = st.StepCode();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqliteError(reader->db(), rc, "read the base");
    std::string_view key = st.Blob(0);
    // Decoded into one reused record (every field is written), whose texts
    // keep their capacity from row to row.
    if (Error err = DecodeEntryInto(st.Blob(1), &e); !err.ok()) {
      return Error::Wrap(err,
                         StrFormat("the sync database entry for %s is damaged", Quote(key).c_str()));
    }
    base.Put(key, e);
  }
  return base;
}

Error Store::ApplyBase(const std::vector<BaseChange>& changes) { return ApplyBase(changes, {}); }

Error Store::ApplyBase(const std::vector<BaseChange>& changes,
                       const std::vector<std::string>& done_journal) {
  if (changes.empty() && done_journal.empty()) return Error();
  PELLIX_STORE_OPEN_OR_RETURN();
  std::vector<std::string> values(changes.size());
  for (size_t i = 0; i < changes.size(); i++) {
    const BaseChange& c = changes[i];
    if (c.key.empty()) return Error::From(kErrEmptyKey);
    if (c.remove) continue;
    if (!c.entry) return Error::From(kErrNoEntry);
    values[i] = c.entry->Encode();
  }
  // SQLite writes a b-tree several times faster in key order than at random;
  // a stable sort keeps the list order of changes to one key.
  std::vector<size_t> order(changes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return changes[a].key < changes[b].key; });
  Error err = impl_->Write([&]() -> Error {
    for (size_t i : order) {
      const BaseChange& c = changes[i];
      PELLIX_RETURN_IF_ERROR(c.remove ? impl_->DelBaseLocked(c.key)
                                      : impl_->PutBaseLocked(c.key, values[i]));
    }
    for (const std::string& id : done_journal) {
      PELLIX_RETURN_IF_ERROR(impl_->DelJournalLocked(id));
    }
    return Error();
  });
  bumpBaseVersion();
  return err;
}

Error Store::PutEntry(const Entry& entry) {
  BaseChange c;
  c.key = pathx::Fold(entry.path);
  c.entry = entry;
  return ApplyBase({std::move(c)});
}

Error Store::DeleteEntry(std::string_view key) {
  BaseChange c;
  c.key = std::string(key);
  c.remove = true;
  return ApplyBase({std::move(c)});
}

Error Store::ClearBase() {
  PELLIX_STORE_OPEN_OR_RETURN();
  Error err = impl_->Write([&] { return exec(impl_->Writer(), "DELETE FROM base"); });
  bumpBaseVersion();
  return err;
}

Result<int64_t> Store::CountBase() {
  PELLIX_STORE_OPEN_OR_RETURN();
  PELLIX_ASSIGN_OR_RETURN(auto reader, impl_->GetReader());
  Stmt st;
  PELLIX_RETURN_IF_ERROR(prepare(st, reader->db(), "SELECT count(*) FROM base"));
  int rc = st.StepCode();
  if (rc != SQLITE_ROW) return sqliteError(reader->db(), rc, "count the base");
  return st.Int(0);
}

Error Store::AddJournal(JournalRecord record) {
  if (record.id.empty()) return Error::From(kErrJournalNoID);
  PELLIX_STORE_OPEN_OR_RETURN();
  if (record.started_at == 0) {
    record.started_at = std::chrono::duration_cast<std::chrono::seconds>(
                            SystemClock().Now().time_since_epoch())
                            .count();
  }
  std::string text = EncodeJournal(record);
  return impl_->Write([&] { return impl_->PutJournalLocked(record.id, text); });
}

Error Store::DelJournal(std::string_view id) {
  PELLIX_STORE_OPEN_OR_RETURN();
  return impl_->Write([&] { return impl_->DelJournalLocked(id); });
}

Result<std::vector<JournalRecord>> Store::Journal() {
  PELLIX_STORE_OPEN_OR_RETURN();
  PELLIX_ASSIGN_OR_RETURN(auto reader, impl_->GetReader());
  Stmt st;
  PELLIX_RETURN_IF_ERROR(prepare(st, reader->db(), "SELECT k, v FROM journal ORDER BY k"));
  std::vector<JournalRecord> out;
  for (;;) {
    int rc = st.StepCode();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqliteError(reader->db(), rc, "read the journal");
    auto r = DecodeJournal(st.Blob(1));
    JournalRecord rec;
    if (r.ok()) rec = std::move(*r);
    rec.id = std::string(st.Blob(0));
    if (!r.ok()) rec.kind = JournalKind::kUnknown;
    out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const JournalRecord& a, const JournalRecord& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  });
  return out;
}

Error Store::ClearJournal() {
  PELLIX_STORE_OPEN_OR_RETURN();
  return impl_->Write([&] { return exec(impl_->Writer(), "DELETE FROM journal"); });
}

Error Store::Sync() {
  PELLIX_STORE_OPEN_OR_RETURN();
  // A passive checkpoint never waits for readers; what it cannot move yet
  // stays in the log, which is already on disk.
  return impl_->Checkpoint();
}

}  // namespace pellix::state
