// Crash recovery: a child copy of this program carries out a pass and is
// killed (SIGKILL) at a random moment — between phases, in the middle of a
// transfer or of a journal write. Recovery and the passes after must leave
// no stray working files and no half-applied base, and every version of
// every file that existed before the crash (other than versions the base
// knew and that a newer one replaced) must still be on at least one side.
//
// PELLIX_EXEC_CRASH_ROUNDS sets the number of kill points (default 200).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "exec/exec_test_util.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "testsupport/child.h"

namespace pellix::exec::testing {
namespace {

constexpr const char* kChildVar = "PELLIX_EXEC_CRASH_CHILD";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// The child: one pass the way the engine runs it, then exit.
TEST(CrashChild, OnePass) {
  const char* arg = std::getenv(kChildVar);
  if (arg == nullptr) GTEST_SKIP() << "run by CrashTest only";
  std::vector<std::string> a = split(arg, '|');  // url, token, workspace, root, store
  ASSERT_EQ(a.size(), 5u);
  api::HTTPOptions o;
  o.client.transport = api::NewPlatformTransport();
  o.base = a[0];
  o.token = std::make_shared<api::StaticToken>(a[1]);
  o.workspace_id = a[2];
  o.max_retries = 3;
  auto client = api::New(std::move(o));
  ASSERT_TRUE(client.ok());
  auto st = state::Store::Open(a[4]);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto base = st->store->LoadBase();
  ASSERT_TRUE(base.ok());
  fsx::FS& fs = fsx::RealFs();
  auto local = plan::Scan(Context::Background(), fs, a[3], plan::ScanOptions{});
  ASSERT_TRUE(local.ok());
  auto tree = (*client)->SyncTree(Context::Background(), "");
  ASSERT_TRUE(tree.ok());
  plan::RemoteSnapshot remote = plan::BuildRemote(*tree, fs.OS());
  plan::PlanOptions opts;
  opts.os = fs.OS();
  opts.computer = "LAPTOP";
  opts.date = "2024-05-01";
  plan::Plan p = plan::MakePlan(*local, remote, *base, opts);
  Settings s;
  s.fs = &fs;
  s.client = client->get();
  s.store = st->store.get();
  s.root = a[3];
  s.computer = "LAPTOP";
  s.date = "2024-05-01";
  Executor ex(s);
  // Tell the parent the pass proper starts now, so its kill points fall in
  // the part that changes things.
  if (write(3, "R", 1) != 1) return;
  (void)ex.RecoverStaging(Context::Background());
  (void)ex.Run(Context::Background(), p, remote, *base);
}

// A copy of this program running the child's one pass; its descriptor 3
// tells when the pass proper starts.
Result<std::unique_ptr<testsupport::Child>> spawnChild(const std::string& value) {
  testsupport::ChildOptions o;
  o.args = {testsupport::SelfProgram(), "--gtest_filter=CrashChild.OnePass"};
  o.env = {{kChildVar, value}};
  o.output = testsupport::ChildOptions::Output::kNull;
  o.report = testsupport::ChildOptions::Report::kFd3;
  return testsupport::Child::Start(o);
}

std::string hashOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Sha256Hex(s);
}

// Every file's hash under a folder (links not followed).
void hashesUnder(const std::filesystem::path& dir, std::multiset<std::string>* out,
                 const std::string& skip = "") {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!skip.empty() && it->path().filename() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out->insert(hashOf(it->path()));
  }
}

class CrashTest : public ExecTest {
 public:
  std::string storePath() const { return fsx::JoinPath(fsx::JoinPath(dir_, "settings"), "sync.db"); }

  void reopen() {
    if (store_) (void)store_->Close();
    store_.reset();
    auto st = state::Store::Open(storePath());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = std::move(st->store);
    auto b = store_->LoadBase();
    ASSERT_TRUE(b.ok());
    base_ = std::move(*b);
  }

  // Random changes on both sides, each with its own content and time.
  void mutate(std::mt19937& rng, int round) {
    std::uniform_int_distribution<int> pick(0, 99);
    auto content = [&](int n) {
      std::string s = "round " + std::to_string(round) + " " + std::to_string(rng()) + " ";
      // Some files take several chunks (the server's chunk is 64 KiB).
      size_t size = pick(rng) < 25 ? 150000 + rng() % 100000 : 10 + rng() % 5000;
      s.resize(size, static_cast<char>('a' + n % 26));
      return s;
    };
    std::vector<std::string> local_files;
    for (auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      std::string rel = std::filesystem::relative(e.path(), root_).generic_string();
      if (rel.rfind(".pellix-tmp", 0) == 0) continue;
      if (e.is_regular_file()) local_files.push_back(rel);
    }
    std::sort(local_files.begin(), local_files.end());
    auto tree = RemoteTree();
    std::vector<const localserver::testing::AdminItem*> remote_files;
    for (const auto& it : tree.items) {
      if (!it.is_dir && !it.in_trash) remote_files.push_back(&it);
    }
    const int64_t when = 1700000000 + round * 7;  // distinct, in the past
    int actions = 1 + pick(rng) % 3;
    for (int k = 0; k < actions; ++k) {
      int what = pick(rng);
      if (what < 20 || local_files.size() < 4) {
        std::string p = (pick(rng) < 50 ? "dir" + std::to_string(pick(rng) % 3) + "/" : "") +
                        "f" + std::to_string(round) + "-" + std::to_string(k) + ".txt";
        writeAt(p, content(k), when + k);
      } else if (what < 45) {
        writeAt(local_files[rng() % local_files.size()], content(k), when + k);
      } else if (what < 60) {
        PutRemote("r" + std::to_string(round) + "-" + std::to_string(k) + ".txt", content(k));
      } else if (what < 72 && !remote_files.empty()) {
        PutRemote(remote_files[rng() % remote_files.size()]->path, content(k));
      } else if (what < 80 && local_files.size() > 6) {
        std::filesystem::remove(Abs(local_files[rng() % local_files.size()]));
      } else if (what < 88 && remote_files.size() > 6) {
        (void)server_->DeleteItem(acct_.workspace_id, remote_files[rng() % remote_files.size()]->id);
      } else if (what < 91 && !remote_files.empty()) {
        // Both sides change one file: a conflict.
        const std::string& p = remote_files[rng() % remote_files.size()]->path;
        PutRemote(p, content(k));
        writeAt(p, content(k + 1), when + k);
      } else if (what < 95) {
        std::string from = local_files[rng() % local_files.size()];
        std::string to = "moved" + std::to_string(round) + "-" + std::to_string(k) + ".txt";
        std::error_code ec;
        std::filesystem::rename(Abs(from), Abs(to), ec);
      } else if (!remote_files.empty()) {
        (void)server_->RenameItem(acct_.workspace_id, remote_files[rng() % remote_files.size()]->id,
                                  "renamed" + std::to_string(round) + "-" + std::to_string(k) + ".txt");
      }
    }
  }

  void writeAt(const std::string& rel, const std::string& data, int64_t unix_seconds) {
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    std::ofstream(Abs(rel), std::ios::binary | std::ios::trunc) << data;
    ASSERT_TRUE(fs_->Chtimes(Abs(rel), fsx::TimePoint(std::chrono::seconds(unix_seconds))).ok());
  }

  // The versions that must survive: everything on either side except
  // versions the base knew as synced (a newer version may replace those).
  std::multiset<std::string> mustSurvive() {
    std::set<std::string> known;
    base_.ForEach([&](std::string_view, const state::Entry& e) {
      if (!e.is_dir && !e.synced_sha.empty()) known.insert(e.synced_sha);
    });
    std::multiset<std::string> all, out;
    hashesUnder(root_, &all, ".pellix-tmp");
    for (const auto& it : RemoteTree().items) {
      if (!it.is_dir) all.insert(it.sha256);
    }
    for (const std::string& h : all) {
      if (known.count(h) == 0) out.insert(h);
    }
    return out;
  }

  std::multiset<std::string> everywhere() {
    std::multiset<std::string> all;
    hashesUnder(root_, &all);  // the working folder's removed copies count
    hashesUnder(std::filesystem::path(PrivateDataHome()) / "Trash" / "files", &all);
    for (const auto& it : RemoteTree().items) {
      if (!it.is_dir) all.insert(it.sha256);
    }
    return all;
  }
};

TEST_F(CrashTest, KilledAtRandomPointsLosesNothing) {
  int rounds = 200;
  if (const char* r = std::getenv("PELLIX_EXEC_CRASH_ROUNDS")) rounds = std::atoi(r);
  std::mt19937 rng(12345);
  reopen();
  ASSERT_TRUE(Settle());
  std::string arg = server_->url() + "|" + acct_.token + "|" + acct_.workspace_id + "|" + root_ +
                    "|" + storePath();
  // How long a child's pass takes, so kill points spread over all of it.
  auto child_time = std::chrono::microseconds(20000);
  int killed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    mutate(rng, round);
    std::multiset<std::string> before = mustSurvive();
    (void)store_->Close();
    store_.reset();
    auto child = spawnChild(arg);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    bool started = (*child)->ReadReport('R', std::chrono::seconds(60)) == "R";
    auto start = std::chrono::steady_clock::now();
    // Choosing a kill point, not waiting for a thread: the child may be
    // anywhere in its pass, or done.
    std::uniform_int_distribution<int64_t> at(0, child_time.count() * 5 / 4);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    if (!(*child)->Wait(std::chrono::milliseconds(0))) {
      (*child)->Kill();
      killed++;
    } else {
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      child_time = (child_time * 3 + took) / 4;
    }
    reopen();
    ASSERT_TRUE(Settle(6)) << "the passes after the crash do not finish";
    // Nothing stray in the working folder, nothing left in the journal.
    for (const std::string& n : LocalNames(kStagingDirName)) EXPECT_EQ(n, "removed");
    auto journal = store_->Journal();
    ASSERT_TRUE(journal.ok());
    for (const auto& r : *journal) ADD_FAILURE() << "journal still holds " << r.id << " " << r.staging << " " << r.extra;
    // What memory holds after the passes is what the store holds.
    EXPECT_TRUE(StoredBase() == base_);
    std::multiset<std::string> after = everywhere();
    for (const std::string& h : before) {
      EXPECT_TRUE(after.count(h) != 0) << "a version was lost: " << h;
    }
    if (HasFailure()) break;
  }
  std::cerr << rounds << " rounds, " << killed << " children killed mid-pass\n";
  EXPECT_GT(killed, rounds / 5);
}

}  // namespace
}  // namespace pellix::exec::testing
