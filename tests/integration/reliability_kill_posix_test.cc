// Kill loops on the real daemon: `pellix-files run` against the local
// server on a real folder while a driver changes both sides, killed with
// SIGKILL at random moments and started again, over and over. After the
// last cycle, with the changes stopped, both sides agree, every file
// version nobody replaced is still somewhere (either side, either trash, a
// conflicted copy), no file holds content nobody wrote, and the journal is
// empty.
//
// PELLIX_KILL_CYCLES sets the number of cycles (default 100);
// PELLIX_KILL_SEED the seed (default: from the clock, printed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "local-server/testing/server_process.h"
#include "state/store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

extern char** environ;

namespace pellix {
namespace {

namespace fs = std::filesystem;
using localserver::testing::ServerProcess;

// A child process with extra environment variables and its output in a file.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PELLIX_", 0) != 0) envs.push_back(*e);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& p) { return testsupport::ReadFile(p.string()); }

class KillLoop {
 public:
  KillLoop(ServerProcess* srv, uint64_t seed) : srv_(srv), rng_(seed) {
    Result<localserver::testing::Account> a = srv->CreateUser();
    EXPECT_TRUE(a.ok());
    if (a.ok()) account_ = *a;
    fs::create_directories(root());
    fs::create_directories(dir_.Join("xdg"));
  }

  std::string root() const { return dir_.Join("folder"); }
  std::vector<std::string> env() const {
    return {"PELLIX_SERVER=" + srv_->url(),          "PELLIX_SYNC_ROOT=" + root(),
            "PELLIX_CONFIG_DIR=" + dir_.Join("settings"), "PELLIX_NO_KEYRING=1",
            "PELLIX_LOG=" + dir_.Join("log.txt"),    "XDG_DATA_HOME=" + dir_.Join("xdg"),
            "HOME=" + dir_.Path()};
  }
  int cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {PELLIX_FILES_EXE};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, env(), dir_.Join("cli.txt"));
    return pid < 0 ? -1 : waitExit(pid);
  }
  bool signIn() { return cli({"signin", "--code", account_.pairing_code}) == 0; }
  pid_t startDaemon() { return spawn({PELLIX_FILES_EXE, "run"}, env(), dir_.Join("daemon.txt")); }

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string fresh() {
    std::string c = "version " + std::to_string(++writes_) + " " + std::string(below(3000), 'x');
    live_.insert(Sha256Hex(c));
    ever_.insert(Sha256Hex(c));
    return c;
  }

  // Local files and their content hashes, and the server's.
  std::map<std::string, std::string> localFiles() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      std::string rel = fs::relative(it->path(), root()).generic_string();
      if (rel.rfind(".pellix", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[rel] = Sha256Hex(readAll(it->path()));
    }
    return out;
  }
  std::map<std::string, std::string> remoteFiles(std::set<std::string>* trashed = nullptr) {
    std::map<std::string, std::string> out;
    Result<localserver::testing::AdminTree> t = srv_->Tree(account_.workspace_id);
    if (!t.ok()) return out;
    for (const auto& item : t->items) {
      if (item.is_dir) continue;
      if (item.in_trash) {
        if (trashed) trashed->insert(item.sha256);
        continue;
      }
      out[item.path] = item.sha256;
    }
    return out;
  }

  // One change on one side: a new file, an edit, a deletion or a rename.
  void change() {
    static const std::vector<std::string> names = {"a.txt", "b.txt", "c.md", "d/e.txt", "d/f.txt",
                                                   "g h.txt"};
    std::string name = names[static_cast<size_t>(below(static_cast<int>(names.size())))];
    if (below(2) == 0) {
      fs::path p = fs::path(root()) / name;
      std::error_code ec;
      bool exists = fs::is_regular_file(p, ec);
      int kind = below(4);
      if (!exists || kind <= 1) {
        if (exists) live_.erase(Sha256Hex(readAll(p)));
        fs::create_directories(p.parent_path(), ec);
        testsupport::WriteFile(p.string(), fresh());
        // Times well in the past and all different, so no edit looks
        // unchanged and none waits for the file to settle.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                   std::chrono::seconds(writes_), ec);
      } else if (kind == 2) {
        live_.erase(Sha256Hex(readAll(p)));
        fs::remove(p, ec);
      } else {
        fs::path to = p.parent_path() / ("r" + std::to_string(++writes_) + ".txt");
        fs::rename(p, to, ec);
      }
      return;
    }
    const std::string& ws = account_.workspace_id;
    Result<localserver::testing::AdminTree> t = srv_->Tree(ws);
    if (!t.ok()) return;
    const localserver::testing::AdminItem* item = t->Find(name);
    int kind = below(4);
    if (!item || item->is_dir || kind <= 1) {
      if (item && !item->is_dir) live_.erase(item->sha256);
      (void)srv_->PutFile(ws, name, fresh());
    } else if (kind == 2) {
      live_.erase(item->sha256);
      (void)srv_->DeleteItem(ws, item->id);
    } else {
      (void)srv_->RenameItem(ws, item->id, "s" + std::to_string(++writes_) + ".txt");
    }
  }

  // Everything that still exists: both sides, both trashes.
  std::set<std::string> everywhere() {
    std::set<std::string> out;
    for (const auto& [p, h] : localFiles()) out.insert(h);
    for (const auto& [p, h] : remoteFiles(&out)) out.insert(h);
    std::error_code ec;
    for (const fs::path& where :
         {fs::path(dir_.Join("xdg")), fs::path(root()) / ".pellix-tmp" / "removed"}) {
      for (auto it = fs::recursive_directory_iterator(where, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file()) out.insert(Sha256Hex(readAll(it->path())));
      }
    }
    return out;
  }

  ServerProcess* srv_;
  std::mt19937_64 rng_;
  testsupport::TempDir dir_;
  localserver::testing::Account account_;
  int writes_ = 0;
  std::set<std::string> live_;  // hashes of versions nobody replaced
  std::set<std::string> ever_;  // hashes of every version written
};

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(KillLoop, TheDaemonSurvivesSigkillAtRandomMoments) {
  Result<std::unique_ptr<ServerProcess>> started = ServerProcess::Start();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  ServerProcess* srv = started->get();
  uint64_t seed = envNumber(
      "PELLIX_KILL_SEED",
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 100000);
  uint64_t cycles = envNumber("PELLIX_KILL_CYCLES", 100);
  std::printf("kill loop: seed %llu, %llu cycles (replay with PELLIX_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cycles),
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("PELLIX_KILL_SEED=" + std::to_string(seed));
  KillLoop k(srv, seed);
  ASSERT_TRUE(k.signIn()) << readAll(k.dir_.Join("cli.txt"));
  for (int i = 0; i < 4; ++i) k.change();

  for (uint64_t c = 0; c < cycles; ++c) {
    pid_t pid = k.startDaemon();
    ASSERT_GT(pid, 0);
    // Changes on both sides while it runs, then the kill at a random moment
    // (from before it has started up to well into a pass).
    int changes = k.below(3);
    for (int i = 0; i < changes; ++i) k.change();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k.below(700));
    (void)testsupport::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; },
                                 std::chrono::seconds(2));
    kill(pid, SIGKILL);
    (void)waitExit(pid);
  }

  // With the changes stopped, a daemon that is left running brings both
  // sides together.
  pid_t pid = k.startDaemon();
  ASSERT_GT(pid, 0);
  bool agreed = testsupport::WaitUntil(
      [&] {
        if (k.localFiles() == k.remoteFiles()) return true;
        (void)k.cli({"sync"});
        return false;
      },
      std::chrono::seconds(90));
  // A last pass after agreeing finishes whatever bookkeeping is left.
  (void)k.cli({"sync"});
  (void)testsupport::WaitUntil([&] { return k.cli({"status"}) == 0 &&
                                            readAll(k.dir_.Join("cli.txt")).find("Up to date") !=
                                                std::string::npos; },
                               std::chrono::seconds(30));
  EXPECT_EQ(k.cli({"quit"}), 0);
  if (waitExit(pid) < 0) kill(pid, SIGKILL);
  ASSERT_TRUE(agreed) << readAll(k.dir_.Join("daemon.txt"));

  std::set<std::string> all = k.everywhere();
  for (const std::string& h : k.live_) EXPECT_TRUE(all.count(h)) << "lost version " << h;
  // Every file on either side holds a version the driver wrote: nothing
  // torn, truncated or mixed.
  for (const auto& [p, h] : k.localFiles()) EXPECT_TRUE(k.ever_.count(h)) << "local " << p;
  for (const auto& [p, h] : k.remoteFiles()) EXPECT_TRUE(k.ever_.count(h)) << "server " << p;
  Result<state::OpenResult> st = state::Store::Open(k.dir_.Join("settings") + "/sync.db");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(st->rebuilt) << st->reason;
  Result<std::vector<state::JournalRecord>> j = st->store->Journal();
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(j->empty()) << j->size() << " journal records left";
  (void)st->store->Close();
  fs::path staging = fs::path(k.root()) / ".pellix-tmp";
  std::error_code ec;
  for (auto it = fs::directory_iterator(staging, ec); it != fs::directory_iterator(); ++it) {
    EXPECT_EQ(it->path().filename().string(), "removed") << "working file left: " << it->path();
  }
}

}  // namespace
}  // namespace pellix
