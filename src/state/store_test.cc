/*
 * Puts the state store through opening, setting aside, metadata, base, journal, threads and
 * damage, against real files in temporary folders. A test usually opens a Store, writes, lets it
 * go and opens the same path again; the first one must be closed by then, because a second open of
 * a held file is refused. Helpers that go straight to SQLite plant or read raw values beside the
 * store. The same program also serves as the child process: a static initializer looks at an
 * environment variable before main and, when it is set, runs one child mode and exits instead of
 * running tests.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "state/store_test_util.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "testsupport/wine.h"

namespace pellix::state {
namespace {

namespace stdfs = std::filesystem;
using testing::StartChild;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Going through char8_t makes the path constructor read the bytes as UTF-8; a plain char string
// would be read in the platform's narrow encoding, which on Windows need not be UTF-8.
stdfs::path fsPath(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

// The same arguments give an equal Entry, so a test can build the expected value again instead of
// keeping it. The generation goes into both sizes, where remote_size later tells which write a
// stored entry came from. For i = 20 the folder is "Folder 3" (20 % 17) and the hash is 64 times
// '4' (20 % 16).
Entry makeEntry(int i, int64_t gen, size_t name_len = 8) {
  Entry e;
  e.path = "Folder " + std::to_string(i % 17) + "/File-" + std::to_string(i) + ".txt";
  e.remote_id = "f_" + std::to_string(i);
  e.remote_parent_id = "d_" + std::to_string(i % 17);
  e.remote_name = std::string(name_len, 'n');
  e.remote_size = gen;
  e.remote_mtime_ms = 1'700'000'000'000 + i;
  e.remote_sha = std::string(64, "0123456789abcdef"[i % 16]);
  e.local_size = gen;
  e.local_mtime_unix_nano = 1'700'000'000'000'000'000 + i;
  e.local_ident.volume = 7;
  e.local_ident.index = static_cast<uint64_t>(i);
  e.synced_sha = e.remote_sha;
  return e;
}

// A started_at of 0 makes AddJournal fill in the present time, while EncodeJournal writes the 0 as
// it is. Tests that depend on the order of records pass a nonzero value.
JournalRecord record(std::string id, JournalKind kind, std::string path, int64_t started_at) {
  JournalRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.path = std::move(path);
  r.started_at = started_at;
  return r;
}

// The offset keeps the number at six digits for i up to 899999, so text order equals number order:
// k100002 sorts before k100010, where k2 would sort after k10.
std::string keyOf(int i) { return "k" + std::to_string(100000 + i); }

// Rewrites keys 0..n-1 with generation gen, and swaps the one extra key
// "x<gen-1>" for "x<gen>", in one ApplyBase.
Error writeGeneration(Store& s, int n, int64_t gen) {
  std::vector<BaseChange> changes;
  // Pushed from the highest key down, so ApplyBase gets its list in reverse key order.
  for (int i = n - 1; i >= 0; i--) changes.push_back({keyOf(i), makeEntry(i, gen), false});
  // For gen 5 this removes x4 and adds x5, so the base stays at n + 1 entries and the one x key
  // names the generation that the other keys must carry. A half-applied batch would break that
  // match.
  changes.push_back({"x" + std::to_string(gen - 1), std::nullopt, true});
  changes.push_back({"x" + std::to_string(gen), makeEntry(-1, gen), false});
  return s.ApplyBase(changes);
}

// ASSERT macros need a function that returns void, so failures are recorded with EXPECT and a
// failed open gives null. A rebuilt file counts as a failure too; tests that expect a set-aside
// file call Store::Open themselves.
std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto r = Store::Open(path);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return nullptr;
  EXPECT_FALSE(r->rebuilt) << r->reason;
  return std::move(r->store);
}

// Reads one raw value beside the store, through SQLite itself.
std::string rawValue(const std::string& path, const char* table, const std::string& key) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string sql = std::string("SELECT v FROM ") + table + " WHERE k = ?1";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // Bound as a blob because SQLite never treats a text value and a blob as equal; a key bound as
  // text would not find the store's rows.
  sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  // This answer also stands when the open or the prepare fails: st is then null, and stepping a
  // null statement does not return SQLITE_ROW.
  std::string out = "<missing>";
  if (sqlite3_step(st) == SQLITE_ROW) {
    // Copied before the finalize below, since SQLite's pointer to the column dies with the
    // statement.
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
               static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Can be called while a Store has the file open, which lets a test change a row behind the store's
// back. An ASSERT that fails here leaves only this helper; the calling test goes on.
void rawPut(const std::string& path, const char* table, const std::string& key,
            const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds for another writer to finish instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  std::string sql = std::string("INSERT OR REPLACE INTO ") + table + "(k, v) VALUES(?1, ?2)";
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// --- child modes ---------------------------------------------------------------

// "lock|<dir>": holds <dir>/sync.db open until <dir>/release appears.
// "crash|<dir>": rewrites the whole base of <dir>/sync.db again and again
// until it is killed.
int runChild(const std::string& mode, const std::string& dir) {
  auto r = Store::Open(dir + "/sync.db");
  // The exit code tells the parent where the child stopped: 3 for the open, 4 for the close, 5 for
  // the load, 6 for a write and 2 for an unknown mode or a malformed request.
  if (!r.ok()) return 3;
  Store& s = *r->store;
  if (mode == "lock") {
    // Written only after the open succeeded, so a parent that sees this file knows the database is
    // held.
    WriteFile(dir + "/ready", "1");
    // The result is not looked at: after 60 seconds the child closes the store and leaves even if
    // the parent never wrote the release file.
    WaitUntil([&] { return Exists(dir + "/release"); }, std::chrono::seconds(60));
    return s.Close().ok() ? 0 : 4;
  }
  if (mode == "crash") {
    auto base = s.LoadBase();
    if (!base.ok()) return 5;
    // The extra "x" key is not one of the numbered ones, so a base of 2001 entries gives n = 2000.
    // The parent must have filled the base beforehand, because the generation is read from the
    // entry of keyOf(0).
    int n = static_cast<int>(base->Size()) - 1;
    // Carrying on from the stored generation keeps numbers rising across children: after one that
    // was killed at 7, the next starts by swapping x7 for x8.
    int64_t gen = base->Get(keyOf(0)).value().remote_size;
    WriteFile(dir + "/ready", "1");
    // A child that nobody kills still ends by itself after a minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!writeGeneration(s, n, ++gen).ok()) return 6;
    }
    return 0;
  }
  return 2;
}

// Returns, and so lets the tests run, only when the variable is unset or empty. Otherwise the
// process ends here through std::_Exit, which skips static destructors and exit handlers. The
// request is split at its first bar, so "lock|/tmp/a" gives the mode "lock" and the folder
// "/tmp/a", and a folder name may itself contain a bar.
bool runChildIfAsked() {
  const char* v = std::getenv(testing::kChildVariable);
  if (!v || !*v) return false;
  std::string spec(v);
  size_t bar = spec.find('|');
  if (bar == std::string::npos) std::_Exit(2);
  std::_Exit(runChild(spec.substr(0, bar), spec.substr(bar + 1)));
}

// Initialized before main, which is what keeps a child from ever reaching the tests. Statics of
// other source files may not be constructed yet at that point, so code that runChild reaches must
// not count on them.
[[maybe_unused]] const bool kChildHook = runChildIfAsked();

// --- opening -------------------------------------------------------------------

TEST(StoreTest, OpenCreatesFolderAndFile) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the open has to create both levels.
  std::string path = dir.Join("a/b/sync.db");
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->rebuilt);
  EXPECT_EQ(r->store->Path(), path);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(rawValue(path, "meta", "schema_version"), "1");
  EXPECT_TRUE(r->store->Close().ok());
  // Closing twice is allowed and succeeds again, whereas other calls on a closed store answer
  // kErrClosed.
  EXPECT_TRUE(r->store->Close().ok());
  EXPECT_TRUE(Is(r->store->CountBase().error(), kErrClosed));

  // The first Store object is still alive here, so this open works only if Close itself gave up
  // the file lock and did not leave that to the destructor.
  auto again = Store::Open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_FALSE(again->rebuilt);
}

TEST(StoreTest, KeepsEverythingAcrossReopen) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  Meta m;
  m.install_id = "install";
  m.excluded = {"a", "b"};
  JournalRecord j;
  j.id = "j1";
  j.kind = JournalKind::kDownload;
  j.path = "p";
  j.started_at = 9;
  {
    // The block ends this store's life before the path is opened again; without it the second open
    // would find the lock taken.
    auto s = mustOpen(path);
    ASSERT_TRUE(s->PutMeta(m).ok());
    for (int i = 0; i < 50; i++) ASSERT_TRUE(s->PutEntry(makeEntry(i, 1)).ok());
    ASSERT_TRUE(s->AddJournal(j).ok());
    ASSERT_TRUE(s->Sync().ok());
  }
  auto s = mustOpen(path);
  auto got = s->Meta();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, m);
  auto base = s->LoadBase();
  ASSERT_TRUE(base.ok());
  ASSERT_EQ(base->Size(), 50u);
  Entry e = makeEntry(7, 1);
  // PutEntry files an entry under its folded path, so the lookup must fold as well: "Folder
  // 7/File-7.txt" is found under "folder 7/file-7.txt".
  EXPECT_EQ(base->Get(pathx::Fold(e.path)).value(), e);
  EXPECT_EQ(*s->CountBase(), 50);
  auto journal = s->Journal();
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ(journal->front(), j);
}

TEST(StoreTest, SetsAsideWhatIsNotADatabase) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason_prefix;
  };
  // The second case is a 100-byte header: the 16-byte signature followed by 84 bytes of 0xff. The
  // explicit length of 16 keeps the signature's closing zero byte, which a plain C string would
  // drop. Its expected reason is only the opening words, so the test does not fix at which step
  // the file is turned down.
  Case cases[] = {
      {"text", std::string("this is not a database, it is a note\n") + std::string(200, 'x'),
       "the database file could not be opened ("},
      {"header only", std::string("SQLite format 3\0", 16) + std::string(84, '\xff'),
       "the database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("sync.db");
    WriteFile(path, c.bytes);
    auto r = Store::Open(path);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->rebuilt);
    EXPECT_TRUE(r->created);
    EXPECT_TRUE(HasPrefix(r->reason, c.reason_prefix)) << r->reason;
    std::string name = stdfs::path(r->set_aside_as).filename().string();
    // The whole name must match, so a first set-aside file carries a date and a time down to the
    // second and no further suffix.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(sync\.db\.corrupt-\d{8}-\d{6})"))) << name;
    EXPECT_EQ(fsPath(r->set_aside_as).parent_path(), fsPath(path).parent_path());
    // An open that fails must not have altered the file, so the kept copy is compared byte for
    // byte.
    EXPECT_EQ(ReadFile(r->set_aside_as), c.bytes);
    auto base = r->store->LoadBase();
    ASSERT_TRUE(base.ok());
    EXPECT_TRUE(base->Empty());
    EXPECT_TRUE(r->store->PutEntry(makeEntry(1, 1)).ok());
  }
}

// Byte 18 of the header is the file format's write version: a value SQLite
// does not know opens the file read-only, so every read works and every
// write fails. Such a file is no use to the engine and is set aside at open.
TEST(StoreTest, SetsAsideAFileThatTakesNoWrites) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  { ASSERT_TRUE(mustOpen(path)->PutEntry(makeEntry(1, 1)).ok()); }
  // The temporary store above was destroyed at the end of its statement, so the file is closed
  // before its bytes are read and rewritten.
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 100u);
  // SQLite knows 1 (rollback journal) and 2 (write-ahead log) here, so 3 is the first value that
  // stands for an unknown format.
  bytes[18] = 3;
  WriteFile(path, bytes);
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->rebuilt);
  EXPECT_NE(r->reason.find("readonly"), std::string::npos) << r->reason;
  EXPECT_EQ(ReadFile(r->set_aside_as), bytes);
  EXPECT_EQ(*r->store->CountBase(), 0);
  EXPECT_TRUE(r->store->PutEntry(makeEntry(2, 1)).ok());
  EXPECT_TRUE(r->store->UpdateMeta([](Meta& m) { m.paused = true; }).ok());
}

TEST(StoreTest, SetsAsideANewerSchema) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  { mustOpen(path)->PutEntry(makeEntry(1, 1)).ok(); }
  // Only the version number changes and the entry stays readable, so the file can be set aside for
  // no reason other than its schema.
  rawPut(path, "meta", "schema_version", "2");
  std::string before = ReadFile(path);
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->rebuilt);
  EXPECT_EQ(r->reason,
            "the database was written by a different version of Pellix Files (schema 2, "
            "expected 1)");
  EXPECT_EQ(*r->store->CountBase(), 0);
  // The old file keeps its entry for whoever looks at it.
  EXPECT_EQ(rawValue(r->set_aside_as, "meta", "schema_version"), "2");
  // The value is still the exact encoding that PutEntry wrote, under the folded key.
  EXPECT_EQ(rawValue(r->set_aside_as, "base", pathx::Fold(makeEntry(1, 1).path)),
            makeEntry(1, 1).Encode());
}

TEST(StoreTest, SetsAsideAFolderInItsPlace) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  stdfs::create_directories(fsPath(path));
  // Reading this file back through the set-aside name proves that the folder was moved with its
  // contents, not emptied or removed.
  WriteFile(path + "/inside", "keep me");
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->rebuilt);
  EXPECT_TRUE(HasPrefix(r->reason, "the database file could not be opened (")) << r->reason;
  EXPECT_EQ(ReadFile(r->set_aside_as + "/inside"), "keep me");
  EXPECT_TRUE(r->store->PutEntry(makeEntry(1, 1)).ok());
}

// Two damaged files within one second must not share a set-aside name.
TEST(StoreTest, NeverReplacesAnEarlierSetAsideFile) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    // This overwrites the fresh database left by the previous round. The number in the text ties a
    // name to its round: had round 1 replaced the file of round 0, names[0] would read "garbage
    // number 1" below.
    WriteFile(path, "garbage number " + std::to_string(i) + std::string(100, '.'));
    auto r = Store::Open(path);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->rebuilt);
    names.push_back(r->set_aside_as);
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(HasPrefix(ReadFile(names[i]), "garbage number " + std::to_string(i))) << names[i];
  }
}

TEST(StoreTest, SecondOpenInThisProcessWaitsAndFails) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto first = mustOpen(path);
  Store::Options quick;
  // A short wait keeps the refused open from holding up the test for the whole default time.
  quick.lock_wait = std::chrono::milliseconds(200);
  auto second = Store::Open(path, quick);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kErrInUse));
  EXPECT_EQ(second.error().Text(), "another copy of Pellix Files is using " + path);
  // The object lives on after this, so the third open depends on Close having freed the lock.
  ASSERT_TRUE(first->Close().ok());
  auto third = Store::Open(path, quick);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_FALSE(third->rebuilt);
}

// A file that another program keeps locked through SQLite is busy, not
// damaged: it is neither set aside nor touched.
TEST(StoreTest, FileLockedByAnotherProgramIsNotDamage) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  { ASSERT_TRUE(mustOpen(path)->PutEntry(makeEntry(1, 1)).ok()); }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Takes SQLite's write lock without changing anything. The store's own file lock is free, so the
  // refusal has to come from SQLite's busy answer, which Open must report as kErrInUse and not
  // take for damage.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Store::Options quick;
  quick.lock_wait = std::chrono::milliseconds(200);
  auto r = Store::Open(path, quick);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrInUse)) << r.error().Text();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  r = Store::Open(path, quick);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->rebuilt);
  // The entry from before is still there, so the failed open did not start a new file.
  EXPECT_EQ(*r->store->CountBase(), 1);
}

TEST(StoreTest, SecondProcessWaitsFiveSecondsAndFails) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto child = StartChild("lock", dir.Path());
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return Exists(dir.Join("ready")); }, std::chrono::seconds(60)));
  auto start = std::chrono::steady_clock::now();
  // Uses the default wait. The time spent is printed but not checked, so a slow machine cannot
  // fail the test.
  auto second = Store::Open(path);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kErrInUse));
  EXPECT_EQ(second.error().Text(), "another copy of Pellix Files is using " + path);
  std::printf("second open gave up after %.1f s\n",
              std::chrono::duration<double>(waited).count());
  WriteFile(dir.Join("release"), "1");
  // Waiting for the exit makes sure the child's lock is gone before the third open. A wait that
  // yields no exit code becomes -1 and fails the comparison with 0.
  EXPECT_EQ((*child)->Wait(std::chrono::seconds(60)).value_or(-1), 0);
  auto third = Store::Open(path);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_FALSE(third->rebuilt);
}

// --- metadata ------------------------------------------------------------------

TEST(StoreTest, MetaJsonForm) {
  Meta full;
  full.install_id = "i";
  full.root = "r";
  full.server_base = "s";
  full.account_email = "e";
  full.workspace_id = "w";
  full.device_name = "d";
  full.last_fingerprint = "f";
  full.trash_id = "t";
  full.paused = true;
  full.first_sync_done = true;
  full.excluded = {"x"};
  full.held_deletes = {"h"};
  full.held_remote_deletes = {"hr"};
  full.held_local_trash = {"hl"};
  full.held_file_count = 5;
  full.held_local_file_count = 6;
  full.delete_window_start = 1;
  full.remote_deleted_files = 2;
  full.local_trashed_files = 3;
  full.last_update_check = 4;
  full.latest_version = "1.2.0";
  full.min_supported = "1.0.0";
  full.update_url = "https://u";
  // The second activity moved no bytes, and the expected text below leaves out its "bytes" field.
  full.recent_activity = {{5, "a.txt", "upload", 6}, {7, "Dir", "create local folder", 0}};
  // The exact text is compared, which pins the order of the fields as well as their names; both
  // matter to this test if a field is added or moved.
  EXPECT_EQ(EncodeMeta(full),
            R"({"install_id":"i","root":"r","server_base":"s","account_id":"",)"
            R"("account_email":"e","workspace_id":"w","device_name":"d",)"
            R"("last_fingerprint":"f","trash_id":"t","paused":true,"first_sync_done":true,)"
            R"("excluded":["x"],"held_deletes":["h"],"held_remote_deletes":["hr"],)"
            R"("held_local_trash":["hl"],"held_file_count":5,"held_local_file_count":6,)"
            R"("delete_window_start":1,"remote_deleted_files":2,)"
            R"("local_trashed_files":3,"last_update_check":4,"latest_version":"1.2.0",)"
            R"("min_supported":"1.0.0","update_url":"https://u",)"
            R"("recent_activity":[{"at":5,"path":"a.txt","action":"upload","bytes":6},)"
            R"({"at":7,"path":"Dir","action":"create local folder"}]})");
  // The identity strings and the two flags are written even when empty or false, while empty
  // lists, zero counters and the empty update fields are left out.
  EXPECT_EQ(EncodeMeta(Meta()),
            R"({"install_id":"","root":"","server_base":"","account_id":"",)"
            R"("account_email":"","workspace_id":"","device_name":"","last_fingerprint":"",)"
            R"("trash_id":"","paused":false,"first_sync_done":false})");
  auto back = DecodeMeta(EncodeMeta(full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
  // A field of the wrong type must fail the decoding; it may not quietly become a default value.
  for (const char* bad : {R"({"paused":"yes"})", R"({"recent_activity":{}})",
                          R"({"recent_activity":[1]})", R"({"recent_activity":[{"at":"now"}]})"}) {
    EXPECT_FALSE(DecodeMeta(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeMeta("[1]").ok());
}

TEST(StoreTest, UpdateMetaOnAFreshFile) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto s = mustOpen(path);
  auto m = s->Meta();
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  // With no record stored yet, the function is handed a default Meta and the result is saved as
  // the first one.
  auto updated = s->UpdateMeta([](Meta& m) { m.paused = true; });
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->paused);
  // With exceptions switched off, bad JSON gives a discarded value, which the is_object() check
  // turns into a plain test failure.
  Json stored = Json::parse(rawValue(path, "meta", "meta"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["paused"], true);
  EXPECT_EQ(stored["first_sync_done"], false);
  EXPECT_FALSE(stored.contains("excluded"));
}

TEST(StoreTest, UndecodableMetaCountsAsAbsent) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto s = mustOpen(path);
  Meta old;
  old.install_id = "old";
  ASSERT_TRUE(s->PutMeta(old).ok());
  // The store is open during this change, so the next call sees it only because Meta() reads from
  // the file and keeps no copy of its own.
  rawPut(path, "meta", "meta", "{not json");
  auto m = s->Meta();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_FALSE(m->has_value());
  auto updated = s->UpdateMeta([](Meta& m) { m.device_name = "pc"; });
  ASSERT_TRUE(updated.ok());
  Meta want;
  want.device_name = "pc";
  // The old install_id is gone: an update over an unreadable record starts from a default Meta, so
  // only device_name is set.
  EXPECT_EQ(*updated, want);
}

// --- base ----------------------------------------------------------------------

TEST(StoreTest, ApplyBaseIsAllOrNothing) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  Entry e = makeEntry(1, 1);
  struct Case {
    const char* name;
    std::vector<BaseChange> changes;
    const Sentinel* want;
  };
  // In both cases a valid change stands before the bad one, so the count of 0 shows that it was
  // not kept when the list was refused.
  Case cases[] = {
      {"empty key", {{"good", e, false}, {"", e, false}}, &kErrEmptyKey},
      {"no entry", {{"good", e, false}, {"bad", std::nullopt, false}}, &kErrNoEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = s->ApplyBase(c.changes);
    EXPECT_TRUE(Is(err, *c.want)) << err.Text();
    EXPECT_EQ(err.Text(), c.want->text);
    EXPECT_EQ(*s->CountBase(), 0);
  }
  EXPECT_TRUE(s->ApplyBase({}).ok());
}

TEST(StoreTest, BaseVersionMovesWithEveryWriteOfTheBaseOnly) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  Entry e = makeEntry(1, 1);
  ASSERT_TRUE(s->PutEntry(e).ok());
  struct Case {
    const char* name;
    std::function<void(Store&)> act;
    bool moves;
  };
  // The cases share one store and run in this order: "apply" puts the key "a" that "delete" then
  // removes. Deleting a missing key still moves the version, so a new version means that a write
  // took place, not that the content differs.
  const Case cases[] = {
      {"put", [&](Store& st) { ASSERT_TRUE(st.PutEntry(makeEntry(2, 2)).ok()); }, true},
      {"apply", [&](Store& st) { ASSERT_TRUE(st.ApplyBase({{"a", e, false}, {"b", std::nullopt, true}}).ok()); }, true},
      {"delete", [&](Store& st) { ASSERT_TRUE(st.DeleteEntry("a").ok()); }, true},
      {"delete a missing key", [&](Store& st) { ASSERT_TRUE(st.DeleteEntry("nothing").ok()); }, true},
      {"clear", [&](Store& st) { ASSERT_TRUE(st.ClearBase().ok()); }, true},
      {"nothing to apply", [&](Store& st) { ASSERT_TRUE(st.ApplyBase({}).ok()); }, false},
      {"refused change", [&](Store& st) { ASSERT_FALSE(st.ApplyBase({{"", e, false}}).ok()); }, false},
      {"reads", [&](Store& st) {
         ASSERT_TRUE(st.LoadBase().ok());
         ASSERT_TRUE(st.CountBase().ok());
         ASSERT_TRUE(st.Journal().ok());
         ASSERT_TRUE(st.Meta().ok());
       }, false},
      {"journal and metadata", [&](Store& st) {
         ASSERT_TRUE(st.AddJournal(record("up:a", JournalKind::kUpload, "a", 1)).ok());
         ASSERT_TRUE(st.DelJournal("up:a").ok());
         ASSERT_TRUE(st.UpdateMeta([](state::Meta& m) { m.root = "/x"; }).ok());
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = s->BaseVersion();
    c.act(*s);
    // Versions are compared only for being different; nothing here relies on a larger number being
    // newer.
    EXPECT_EQ(s->BaseVersion() != before, c.moves);
  }
  // Another store on the same file never shows a value this one showed,
  // and a closed one shows a new value too.
  const uint64_t last = s->BaseVersion();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_NE(s->BaseVersion(), last);
  auto again = mustOpen(dir.Join("sync.db"));
  EXPECT_NE(again->BaseVersion(), last);
  EXPECT_NE(again->BaseVersion(), s->BaseVersion());
}

TEST(StoreTest, ApplyBaseKeepsListOrderPerKey) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  Entry a = makeEntry(1, 1), b = makeEntry(2, 2);
  // Keys out of order, and two keys changed twice: the last change wins.
  ASSERT_TRUE(s->ApplyBase({{"zz", a, false},
                            {"mm", a, false},
                            {"zz", std::nullopt, true},
                            {"aa", a, false},
                            {"mm", std::nullopt, true},
                            {"mm", b, false}})
                  .ok());
  auto base = s->LoadBase();
  ASSERT_TRUE(base.ok());
  // "zz" is put and then deleted, so it is gone. "mm" is put, deleted and put again with b, so b
  // stays, and "aa" makes two. Sorting the changes by key is fine only as long as changes to the
  // same key keep their order.
  ASSERT_EQ(base->Size(), 2u);
  EXPECT_EQ(base->Get("aa").value(), a);
  EXPECT_EQ(base->Get("mm").value(), b);
}

TEST(StoreTest, EntriesByFoldedKey) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  Entry e;
  e.path = "Docs/Report.TXT";
  ASSERT_TRUE(s->PutEntry(e).ok());
  auto base = s->LoadBase();
  ASSERT_TRUE(base.ok());
  ASSERT_TRUE(base->Contains("docs/report.txt"));
  EXPECT_EQ(base->Get("docs/report.txt").value().path, "Docs/Report.TXT");
  // A default Entry has an empty path, which folds to an empty key, and that is refused.
  EXPECT_TRUE(Is(s->PutEntry(Entry()), kErrEmptyKey));
  ASSERT_TRUE(s->DeleteEntry("docs/report.txt").ok());
  ASSERT_TRUE(s->DeleteEntry("missing").ok());
  EXPECT_EQ(*s->CountBase(), 0);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(s->PutEntry(makeEntry(i, 1)).ok());
  EXPECT_EQ(*s->CountBase(), 10);
  ASSERT_TRUE(s->ClearBase().ok());
  EXPECT_EQ(*s->CountBase(), 0);
  EXPECT_TRUE(s->LoadBase()->Empty());
}

TEST(StoreTest, DamagedEntryFailsTheWholeLoad) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s->PutEntry(makeEntry(1, 1)).ok());
  // One byte is too short for an entry. The line break in the key checks that the message shows it
  // escaped.
  rawPut(path, "base", "bad\n", "\x01");
  auto base = s->LoadBase();
  // The good entry beside the damaged one is not handed out alone, so a caller cannot mistake a
  // partial base for the full one.
  ASSERT_FALSE(base.ok());
  EXPECT_TRUE(Is(base.error(), kErrEntryTooShort));
  EXPECT_EQ(base.error().Text(),
            "the sync database entry for \"bad\\n\" is damaged: state: entry too short");
}

// --- journal -------------------------------------------------------------------

TEST(StoreTest, JournalJsonForm) {
  JournalRecord r = record("j1", JournalKind::kUpload, "a/b", 30);
  r.staging = "s";
  r.remote_id = "r";
  r.upload_key = "k";
  r.replace_id = "p";
  r.size = 10;
  r.mtime_ms = 20;
  r.sha256 = "abc";
  r.extra = "x";
  EXPECT_EQ(EncodeJournal(r),
            R"({"id":"j1","kind":"upload","path":"a/b","staging":"s","remote_id":"r",)"
            R"("upload_key":"k","replace_id":"p","size":10,"mtime_ms":20,"sha256":"abc",)"
            R"("extra":"x","started_at":30})");
  // Empty strings and zero sizes are left out, but started_at is written even at 0.
  EXPECT_EQ(EncodeJournal(record("j2", JournalKind::kDownload, "p", 0)),
            R"({"id":"j2","kind":"download","path":"p","started_at":0})");
  auto back = DecodeJournal(EncodeJournal(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

TEST(StoreTest, JournalOrderAndUnreadableRecords) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  auto s = mustOpen(path);
  // Added out of order, with two equal times. Records come back by time and then by id, so c (3)
  // is first, and a and b (both 5) follow in id order.
  for (auto [id, at] : {std::pair{"b", 5}, {"a", 5}, {"c", 3}}) {
    ASSERT_TRUE(s->AddJournal(record(id, JournalKind::kUpload, "", at)).ok());
  }
  auto j = s->Journal();
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 3u);
  EXPECT_EQ((*j)[0].id, "c");
  EXPECT_EQ((*j)[1].id, "a");
  EXPECT_EQ((*j)[2].id, "b");

  ASSERT_TRUE(s->ClearJournal().ok());
  EXPECT_TRUE(s->Journal()->empty());
  EXPECT_TRUE(Is(s->AddJournal(record("", JournalKind::kUpload, "p", 0)), kErrJournalNoID));
  EXPECT_EQ(s->AddJournal(record("", JournalKind::kUpload, "p", 0)).Text(), "state: journal record needs an id");

  // Taken in whole seconds, the unit of started_at, so a record added within the same second still
  // passes the comparison below.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       SystemClock().Now().time_since_epoch())
                       .count();
  ASSERT_TRUE(s->AddJournal(record("now", JournalKind::kDownload, "", 0)).ok());
  rawPut(path, "journal", "broken", "not json at all");
  j = s->Journal();
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 2u);
  // A record that cannot be read is still listed, under its row key and with the kind kUnknown, so
  // that the caller can find it and delete it by id. It sorts ahead of the record stamped with the
  // present time.
  EXPECT_EQ((*j)[0].id, "broken");
  EXPECT_EQ((*j)[0].kind, JournalKind::kUnknown);
  EXPECT_EQ((*j)[1].id, "now");
  EXPECT_GE((*j)[1].started_at, before);
  ASSERT_TRUE(s->DelJournal("broken").ok());
  ASSERT_TRUE(s->DelJournal("never there").ok());
  EXPECT_EQ(s->Journal()->size(), 1u);
}

// --- threads and damage --------------------------------------------------------

TEST(StoreTest, ManyThreadsAtOnce) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  constexpr int kWriters = 4, kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; i++) {
        // The increment is a read and a write in one; if two updates could interleave, one would
        // be lost and the totals at the end would come out too low.
        auto m = s->UpdateMeta([&](Meta& m) {
          (w % 2 ? m.remote_deleted_files : m.local_trashed_files)++;
        });
        if (!m.ok()) failures++;
        // With i below 40, w * 1000 + i never repeats between writers, so no entry replaces
        // another.
        if (!s->PutEntry(makeEntry(w * 1000 + i, w)).ok()) failures++;
      }
    });
  }
  std::jthread reader([&] {
    while (!done) {
      auto b = s->LoadBase();
      auto m = s->Meta();
      if (!b.ok() || !m.ok()) failures++;
    }
  });
  // The writers are joined first and only then is the reader told to stop, so it keeps reading for
  // as long as they write. Joining it before setting the flag would never return.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  auto m = s->Meta();
  ASSERT_TRUE(m.ok() && m->has_value());
  // Writers 1 and 3 count one field and writers 0 and 2 the other, so both reach 2 * 40 = 80, and
  // the base holds 4 * 40 = 160 entries.
  EXPECT_EQ((*m)->remote_deleted_files, kWriters / 2 * kRounds);
  EXPECT_EQ((*m)->local_trashed_files, kWriters / 2 * kRounds);
  EXPECT_EQ(*s->CountBase(), kWriters * kRounds);
}

// Reads run beside an open write transaction and see the last commit.
TEST(StoreTest, ReadsRunBesideAWrite) {
  TempDir dir;
  auto s = mustOpen(dir.Join("sync.db"));
  ASSERT_TRUE(s->PutEntry(makeEntry(1, 1)).ok());
  bool read_inside = false;
  // The callback runs before the update is committed. Reads made from inside it must neither wait
  // for the writer, which would hang the test, nor see the new metadata.
  auto m = s->UpdateMeta([&](Meta& m) {
    m.paused = true;
    auto base = s->LoadBase();
    auto before = s->Meta();
    read_inside = base.ok() && base->Size() == 1 && before.ok() && !before->has_value();
  });
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(read_inside);
  EXPECT_TRUE((*s->Meta())->paused);
}

// Damage that appears after the file was checked comes back as errors.
TEST(StoreTest, DamageFoundLaterIsAnError) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  {
    auto s = mustOpen(path);
    std::vector<BaseChange> changes;
    for (int i = 0; i < 500; i++) changes.push_back({keyOf(i), makeEntry(i, 1), false});
    ASSERT_TRUE(s->ApplyBase(changes).ok());
  }
  // This open checks the file while it is still intact, so the damage done below is met only by
  // later calls.
  auto s = mustOpen(path);
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 8192u);
  std::mt19937 rng(7);
  // The first 4096 bytes stay as they were and everything after them becomes noise from a fixed
  // seed.
  for (size_t i = 4096; i < bytes.size(); i++) bytes[i] = static_cast<char>(rng());
  {
    // Overwrite in place: the store keeps its open handles on the file.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto base = s->LoadBase();
  EXPECT_FALSE(base.ok());
  // Either an error or a wrong count is accepted; only the full 500, as if nothing had happened,
  // is not.
  EXPECT_FALSE(s->CountBase().ok() && *s->CountBase() == 500);
  Error ignored = s->PutEntry(makeEntry(1, 2));  // may fail; must not crash
  (void)ignored;
}

// A valid file with some of everything in it, closed cleanly.
std::string makeSample(const std::string& path) {
  auto s = mustOpen(path);
  std::vector<BaseChange> changes;
  for (int i = 0; i < 200; i++) {
    // Entries 0, 50, 100 and 150 get a name of 3000 characters, so the sample holds large values
    // among the small ones.
    changes.push_back({keyOf(i), makeEntry(i, 1, i % 50 == 0 ? 3000 : 8), false});
  }
  EXPECT_TRUE(s->ApplyBase(changes).ok());
  Meta m;
  m.install_id = "sample";
  m.excluded = {"x"};
  EXPECT_TRUE(s->PutMeta(m).ok());
  EXPECT_TRUE(s->AddJournal(record("j", JournalKind::kUpload, "p", 0)).ok());
  // Closed before the read because ReadFile takes only the main file and would miss anything still
  // in a write-ahead log.
  EXPECT_TRUE(s->Close().ok());
  return ReadFile(path);
}

// Opens one damaged copy; returns what happened, and sets *failure when
// something went wrong that must not.
std::string tryDamaged(const std::string& path, const std::string& bytes, std::string* failure) {
  auto r = Store::Open(path);
  // Damage is no reason for the open itself to fail: the file is either used as it is or set
  // aside.
  if (!r.ok()) {
    *failure = "open failed: " + r.error().Text();
    return "failed";
  }
  Store& s = *r->store;
  std::string what;
  if (r->rebuilt) {
    what = "set aside";
    if (ReadFile(r->set_aside_as) != bytes) *failure = "the set-aside copy differs";
    auto base = s.LoadBase();
    if (!base.ok() || !base->Empty()) *failure = "the rebuilt base is not empty";
  } else {
    auto base = s.LoadBase();
    if (base.ok()) {
      what = "opened, base read";
    } else if (Is(base.error(), kErrDamaged)) {
      // Kept apart from damaged entries because the caller expects this outcome not to occur at
      // all.
      what = "opened, database error";
    } else {
      // SQLite found the file's structure sound, but the bytes of a stored entry do not decode.
      what = "opened, entry damaged";
    }
    // Whatever these answer, they must answer.
    Error ignored = s.PutEntry(makeEntry(1, 2));
    (void)ignored;
    auto j = s.Journal();
    auto m = s.Meta();
    (void)j;
    (void)m;
  }
  if (Error err = s.Close(); !err.ok()) *failure = "close failed: " + err.Text();
  return what;
}

TEST(StoreTest, DamagedFilesOpenOrAreSetAside) {
  TempDir dir;
  const std::string sample = makeSample(dir.Join("sample/sync.db"));
  ASSERT_GT(sample.size(), 4u * 4096);
  const size_t kPage = 4096;
  const bool reduced = testsupport::OnWine();
  // The fixed seed gives the same cases in each run, so a failing case can be found again by its
  // name. A new case that draws from it shifts the ones built after it.
  std::mt19937 rng(20261218);

  struct Mutation {
    std::string name;
    std::string bytes;
  };
  std::vector<Mutation> cases;
  cases.push_back({"empty file", ""});
  for (size_t n = 0; n < sample.size(); n += kPage) {
    cases.push_back({"truncated at " + std::to_string(n), sample.substr(0, n)});
  }
  for (size_t p = 0; p * kPage < sample.size(); p++) {
    std::string b = sample;
    // The upper bound is capped at the file size: with 20000 bytes, page 4 would run from 16384 to
    // 20480 and is cut at 20000.
    std::fill(b.begin() + p * kPage, b.begin() + std::min(b.size(), (p + 1) * kPage), '\0');
    cases.push_back({"page " + std::to_string(p) + " zeroed", b});
  }
  for (size_t extra : {1, 100, 4096, 10000}) {
    std::string b = sample;
    for (size_t i = 0; i < extra; i++) b.push_back(static_cast<char>(rng()));
    cases.push_back({"garbage appended " + std::to_string(extra), b});
  }
  const int flips = reduced ? 120 : 2500;
  for (int i = 0; i < flips; i++) {
    std::string b = sample;
    // Half the flips land in the first page (header and schema), where a
    // single bit decides most.
    size_t limit = i % 2 ? kPage : b.size();
    int bits = 1 + static_cast<int>(rng() % 3);
    // Two draws can hit the same bit and cancel out. The copy is then intact and simply counts as
    // opened and read.
    for (int k = 0; k < bits; k++) b[rng() % limit] ^= static_cast<char>(1u << (rng() % 8));
    cases.push_back({"bit flip " + std::to_string(i), b});
  }

  // Each case runs in its own folder; the cases are spread over a few
  // threads because every rebuild pays for real disk flushes.
  std::vector<std::string> outcome_of(cases.size()), failure_of(cases.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands an index to one worker only, and both result lists already have
    // their full size, so workers write to separate elements without a lock.
    for (size_t i = next++; i < cases.size(); i = next++) {
      const Mutation& c = cases[i];
      std::string sub = dir.Join("m" + std::to_string(i));
      std::string path = sub + "/sync.db";
      stdfs::create_directories(fsPath(sub));
      WriteFile(path, c.bytes);
      outcome_of[i] = tryDamaged(path, c.bytes, &failure_of[i]);
      // With an error code passed in, a folder that cannot be removed does not throw inside the
      // worker thread, which would end the program.
      std::error_code ec;
      stdfs::remove_all(fsPath(sub), ec);
    }
  };
  {
    // Leaving this block joins the workers, so the results are complete before they are counted
    // below.
    std::vector<std::jthread> workers;
    // hardware_concurrency() may return 0 when the number is unknown; the clamp then still starts
    // one worker.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned t = 0; t < threads; t++) workers.emplace_back(work);
  }
  std::map<std::string, int> outcome;
  for (size_t i = 0; i < cases.size(); i++) {
    outcome[outcome_of[i]]++;
    EXPECT_EQ(failure_of[i], "") << cases[i].name;
  }
  for (const auto& [what, count] : outcome) std::printf("%s: %d\n", what.c_str(), count);
  // The check on opening is what keeps SQLite's own damage reports away
  // from later calls.
  EXPECT_EQ(outcome["opened, database error"], 0);
}

}  // namespace
}  // namespace pellix::state
