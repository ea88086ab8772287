// Store tests that need POSIX: a writer killed with SIGKILL, links, and
// permission bits.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "state/store.h"
#include "state/store_test_util.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace pellix::state {
namespace {

using testing::StartChild;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

std::string key(int i) { return "k" + std::to_string(100000 + i); }

Entry entry(int i, int64_t gen) {
  Entry e;
  e.path = "Folder/File-" + std::to_string(i) + ".txt";
  e.remote_id = "f_" + std::to_string(i);
  e.remote_name = std::string(8, 'n');
  e.remote_size = gen;
  e.remote_sha = std::string(64, 'a');
  e.local_size = gen;
  e.synced_sha = e.remote_sha;
  return e;
}

// The same layout as the crash child writes: keys 0..n-1 and one extra key
// "x<gen>", all of one generation.
void checkOneGeneration(const Base& base, int n, int64_t* gen) {
  ASSERT_EQ(base.Size(), static_cast<size_t>(n) + 1);
  *gen = base.Get(key(0)).value().remote_size;
  for (int i = 0; i < n; i++) ASSERT_EQ(base.Get(key(i)).value().remote_size, *gen) << key(i);
  ASSERT_TRUE(base.Contains("x" + std::to_string(*gen))) << "generation " << *gen;
}

// A writer killed at a random moment inside ApplyBase leaves the old base or
// the new one, never a mix, and a file that opens without a rebuild.
TEST(StorePosixTest, KilledWriterLeavesOldOrNewBase) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  constexpr int kEntries = 2000;
  std::chrono::steady_clock::duration write_time{};
  {
    auto r = Store::Open(path);
    ASSERT_TRUE(r.ok());
    std::vector<BaseChange> changes;
    for (int i = 0; i < kEntries; i++) changes.push_back({key(i), entry(i, 1), false});
    changes.push_back({"x1", entry(-1, 1), false});
    // One rewrite here, timed, sets how long the kills may wait, so that on
    // a slow machine they still land across several commits.
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(r->store->ApplyBase(changes).ok());
    write_time = std::chrono::steady_clock::now() - t;
  }
  const auto max_wait = std::max<std::chrono::microseconds>(
      std::chrono::milliseconds(100),
      3 * std::chrono::duration_cast<std::chrono::microseconds>(write_time));
  std::mt19937 rng(42);
  int64_t last_gen = 1;
  int advanced = 0;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir.Join("ready"));
    auto child = StartChild("crash", dir.Path());
    ASSERT_TRUE(child.ok()) << child.error().Text();
    ASSERT_TRUE(WaitUntil([&] { return Exists(dir.Join("ready")); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_wait.count()));
    (*child)->Kill();

    auto r = Store::Open(path);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->rebuilt) << r->reason;
    auto base = r->store->LoadBase();
    ASSERT_TRUE(base.ok()) << base.error().Text();
    int64_t gen = 0;
    checkOneGeneration(*base, kEntries, &gen);
    EXPECT_GE(gen, last_gen);
    if (gen > last_gen) advanced++;
    last_gen = gen;
  }
  // The kills must have landed while commits were happening.
  EXPECT_GT(advanced, 0);
  std::printf("%d of %d kills came after at least one commit; last generation %lld\n", advanced,
              kRounds, static_cast<long long>(last_gen));
}

TEST(StorePosixTest, FilesArePrivate) {
  TempDir dir;
  std::string path = dir.Join("settings/sync.db");
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->store->PutEntry(entry(1, 1)).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(StorePosixTest, SecuresAnExistingFile) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  { ASSERT_TRUE(Store::Open(path).ok()); }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->rebuilt);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link in the file's place is set aside (the link itself, not what it
// points at) rather than followed.
TEST(StorePosixTest, SetsAsideALinkInItsPlace) {
  TempDir dir;
  std::string path = dir.Join("sync.db");
  std::string target = dir.Join("elsewhere.db");
  { ASSERT_TRUE(Store::Open(target).ok()); }
  std::string target_bytes = ReadFile(target);
  std::filesystem::create_symlink(target, path);
  auto r = Store::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->rebuilt);
  EXPECT_TRUE(std::filesystem::is_symlink(r->set_aside_as));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(target), target_bytes);
}

}  // namespace
}  // namespace pellix::state
