// Kill loops on the real daemon: `pellix-files run` against the local
// server on a real folder while a driver changes both sides, killed at random
// moments as a crash would (SIGKILL; TerminateProcess on Windows) and started
// again, over and over. After the last cycle, with the changes stopped, both
// sides agree, every file version nobody replaced is still somewhere (either
// side, either trash, a conflicted copy), no file holds content nobody
// wrote, the journal is empty and no working file is left.
//
// PELLIX_KILL_CYCLES sets the number of cycles (default 100, 20 on Windows,
// where every process start under Wine costs far more); PELLIX_KILL_SEED the
// seed (default: from the clock, printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "pathx/path.h"
#include "local-server/testing/server_process.h"
#include "reliability_kill_test_util.h"
#include "state/store.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace pellix::reliability {
namespace {

namespace fs = std::filesystem;
using localserver::testing::ServerProcess;

// Starts a program in the background: this process's environment without
// any PELLIX_* variable, plus `env` ("NAME=value"); standard input empty;
// standard output and error appended to the file `out`. Null when it could
// not start.
std::unique_ptr<testsupport::Child> startChild(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env,
                                               const std::string& out) {
  testsupport::ChildOptions o;
  o.args = args;
  o.drop_pellix = true;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    o.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  o.output = testsupport::ChildOptions::Output::kAppendFile;
  o.output_file = out;
  Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(o);
  return c.ok() ? std::move(*c) : nullptr;
}

std::string readAll(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// Writes a whole file as a user would; false when the system refused (on
// Windows the daemon may have it open without sharing).
bool writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << data;
  out.close();
  return static_cast<bool>(out);
}

class KillLoop {
 public:
  KillLoop(ServerProcess* srv, uint64_t seed) : srv_(srv), rng_(seed) {
    Result<localserver::testing::Account> a = srv->CreateUser();
    EXPECT_TRUE(a.ok());
    if (a.ok()) account_ = *a;
    fs::create_directories(root());
    fs::create_directories(dir_.Join("xdg"));
  }
  ~KillLoop() {
    // A daemon a failed check left running lets go of the folder first.
    daemon_.reset();
  }

  std::string root() const { return dir_.Join("folder"); }
  // The update check asks the local server too, so nothing leaves the
  // computer.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"PELLIX_SERVER=" + srv_->url(),
                                  "PELLIX_SYNC_ROOT=" + root(),
                                  "PELLIX_CONFIG_DIR=" + dir_.Join("settings"),
                                  "PELLIX_NO_KEYRING=1",
                                  "PELLIX_LOG=" + dir_.Join("log.txt"),
                                  "PELLIX_UPDATE_URL=" + srv_->url() + "/desktop/latest.json"};
    for (const std::string& v : SystemEnv(dir_.Path())) e.push_back(v);
    return e;
  }
  // One short command; its exit code, or -1. Its output is in cli.txt until
  // the next one.
  int cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {FilesProgram()};
    all.insert(all.end(), args.begin(), args.end());
    std::error_code ec;
    fs::remove(dir_.Join("cli.txt"), ec);
    std::unique_ptr<testsupport::Child> c = startChild(all, env(), dir_.Join("cli.txt"));
    return c ? c->Wait(std::chrono::seconds(90)).value_or(-1) : -1;
  }
  // The size of the daemon's log now, and whether the log has had a daemon
  // start since it had `size` bytes.
  uintmax_t logSize() const {
    std::error_code ec;
    uintmax_t n = fs::file_size(dir_.Join("log.txt"), ec);
    return ec ? 0 : n;
  }
  bool startedSince(uintmax_t size) const {
    std::ifstream in(fs::path(dir_.Join("log.txt")), std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(size))) return false;
    std::string tail(std::istreambuf_iterator<char>(in), {});
    return tail.find(" starting; server ") != std::string::npos;
  }
  bool signIn() { return cli({"signin", "--code", account_.pairing_code}) == 0; }
  bool startDaemon() {
    daemon_ = startChild({FilesProgram(), "run"}, env(), dir_.Join("daemon.txt"));
    return daemon_ != nullptr;
  }

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // A version nobody wrote before; `wrote` records it once it is in place.
  // One in four is large enough that its transfer takes a while, so that
  // kills also land in the middle of one.
  std::string fresh() {
    size_t size = below(4) == 0 ? 200000 + below(800000) : below(3000);
    return "version " + std::to_string(++writes_) + " " + std::string(size, 'x');
  }
  void wrote(const std::string& content) {
    live_.insert(Sha256Hex(content));
    ever_.insert(Sha256Hex(content));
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

  // The names the driver changes.
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> n = {"a.txt", "b.txt", "c.md", "d/e.txt", "d/f.txt",
                                               "g h.txt"};
    return n;
  }

  // With no daemon running: the names whose two sides hold the same (or
  // no) content, and whose base (as stored) says so too, agree: only
  // changes from now on count as theirs. (A transfer cut short by the kill
  // may have left both sides the same without the base knowing; such a
  // name does not agree yet.)
  void noteAgreement() {
    std::map<std::string, std::string> local = localFiles(), remote = remoteFiles();
    const std::string db = dir_.Join("settings") + "/sync.db";
    std::error_code ec;
    if (!fs::exists(db, ec)) return;
    Result<state::OpenResult> st = state::Store::Open(db);
    if (!st.ok()) return;
    Result<state::Base> base = st->store->LoadBase();
    (void)st->store->Close();
    if (!base.ok()) return;
    for (const std::string& name : names()) {
      auto l = local.find(name), r = remote.find(name);
      std::optional<state::Entry> e = base->Get(pathx::Fold(name));
      bool same = (l == local.end() && r == remote.end() && !e) ||
                  (l != local.end() && r != remote.end() && l->second == r->second && e &&
                   !e->is_dir && e->synced_sha == l->second && e->remote_sha == r->second);
      if (same) {
        changed_on_server_.erase(name);
        written_here_.erase(name);
      }
    }
  }

  // The other side changed the name: what was written here since both
  // sides last agreed on it now meets that change.
  void changedOnServer(const std::string& name) {
    changed_on_server_.insert(name);
    for (const std::string& h : written_here_[name]) one_sided_.erase(h);
  }

  // One change on one side: a new file, an edit, a deletion or a rename.
  void change() {
    const std::vector<std::string>& names = KillLoop::names();
    std::string name = names[static_cast<size_t>(below(static_cast<int>(names.size())))];
    if (below(2) == 0) {
      fs::path p = fs::path(root()) / name;
      std::error_code ec;
      bool exists = fs::is_regular_file(p, ec);
      int kind = below(4);
      if (!exists || kind <= 1) {
        // Nor an edit here of what the other side just wrote: the pass may
        // have read the server before that write and would upload over it.
        if (written_on_server_.count(name)) return;
        std::string old = exists ? readAll(p) : "";
        std::string c = fresh();
        fs::create_directories(p.parent_path(), ec);
        if (!writeAll(p, c)) return;
        if (exists) live_.erase(Sha256Hex(old));
        wrote(c);
        if (!changed_on_server_.count(name)) one_sided_.insert(Sha256Hex(c));
        written_here_[name].push_back(Sha256Hex(c));
        note("local write [" + name + "]" + (exists ? " over " + short8(Sha256Hex(old)) : "") + ": " +
             short8(Sha256Hex(c)));
        // Times well in the past and all different, so no edit looks
        // unchanged and none waits for the file to settle.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                   std::chrono::seconds(writes_), ec);
      } else if (kind == 2) {
        std::string old = readAll(p);
        if (fs::remove(p, ec)) {
          live_.erase(Sha256Hex(old));
          note("local delete [" + name + "]: " + short8(Sha256Hex(old)));
        }
      } else {
        fs::path to = p.parent_path() / ("r" + std::to_string(++writes_) + ".txt");
        fs::rename(p, to, ec);
        if (!ec) note("local rename [" + name + "] to " + to.filename().string());
      }
      return;
    }
    const std::string& ws = account_.workspace_id;
    Result<localserver::testing::AdminTree> t = srv_->Tree(ws);
    if (!t.ok()) return;
    const localserver::testing::AdminItem* item = t->Find(name);
    int kind = below(4);
    if (!item || item->is_dir || kind <= 1) {
      // The service keeps the last version written, whoever wrote it: an
      // upload of this computer's version that a pass planned before another
      // device's write replaces that write, and the write replaces an upload
      // that landed just before it. So the other side writes only a file
      // this computer has no version of on its way.
      fs::path here = fs::path(root()) / name;
      std::error_code ec;
      if (fs::exists(here, ec) &&
          (!item || item->is_dir || Sha256Hex(readAll(here)) != item->sha256)) {
        return;
      }
      std::string c = fresh();
      if (!srv_->PutFile(ws, name, c).ok()) return;
      written_on_server_.insert(name);
      changedOnServer(name);
      if (item && !item->is_dir) live_.erase(item->sha256);
      wrote(c);
      note("server write [" + name + "]" + (item && !item->is_dir ? " over " + short8(item->sha256) : "") +
           ": " + short8(Sha256Hex(c)));

    } else if (kind == 2) {
      if (srv_->DeleteItem(ws, item->id).ok()) {
        changedOnServer(name);
        live_.erase(item->sha256);
        note("server delete [" + name + "]: " + short8(item->sha256));
      }
    } else {
      std::string to = "s" + std::to_string(++writes_) + ".txt";
      if (srv_->RenameItem(ws, item->id, to).ok()) {
        changedOnServer(name);
        note("server rename [" + name + "] to " + to);
      }
    }
  }

  // Everything that still exists: both sides, both trashes. `local_trash`
  // counts the files in this computer's (under Wine that one is shared by
  // the run's programs, so it may hold more than this test put there).
  std::set<std::string> everywhere(int* local_trash) {
    std::set<std::string> out;
    for (const auto& [p, h] : localFiles()) out.insert(h);
    for (const auto& [p, h] : remoteFiles(&out)) out.insert(h);
    *local_trash = 0;
    std::vector<fs::path> wheres = {fs::path(root()) / ".pellix-tmp" / "removed"};
    for (const std::string& t : TrashFolders(dir_.Path())) wheres.emplace_back(t);
    std::error_code ec;
    for (const fs::path& where : wheres) {
      for (auto it = fs::recursive_directory_iterator(where, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file()) continue;
        out.insert(Sha256Hex(readAll(it->path())));
        ++*local_trash;
      }
    }
    return out;
  }

  // Where the two sides differ, one line per path.
  std::string differences() {
    std::map<std::string, std::string> local = localFiles(), remote = remoteFiles();
    std::set<std::string> paths;
    for (const auto& [p, h] : local) paths.insert(p);
    for (const auto& [p, h] : remote) paths.insert(p);
    std::string out;
    for (const std::string& p : paths) {
      std::string l = local.count(p) ? short8(local[p]) : "-", r = remote.count(p) ? short8(remote[p]) : "-";
      if (l != r) out += "  " + p + ": here " + l + ", on the server " + r + "\n";
    }
    return out;
  }

  // What the driver did, for the report of a failed check.
  static std::string short8(const std::string& hash) { return hash.substr(0, 8); }
  void note(const std::string& what) {
    events_.push_back("cycle " + std::to_string(cycle_) + ": " + what);
  }
  // The driver's changes to the file this version was written to, and the
  // daemon's log from the cycle it was written in on.
  std::string storyOf(const std::string& hash) const {
    std::string file;
    uint64_t cycle = 0;
    for (const std::string& e : events_) {
      if (e.find(": " + short8(hash)) == std::string::npos) continue;
      size_t open = e.find('[');
      file = e.substr(open + 1, e.find(']') - open - 1);
      cycle = std::strtoull(e.c_str() + 6, nullptr, 10);
    }
    if (file.empty()) return {};
    std::string out;
    for (const std::string& e : events_) {
      if (e.find("[" + file + "]") != std::string::npos) out += "  " + e + "\n";
    }
    std::string log = readAll(dir_.Join("log.txt"));
    // From two cycles before: the run that left the state behind is often
    // an earlier one.
    cycle = cycle >= 2 ? cycle - 2 : 0;
    size_t from = cycle < log_offsets_.size() ? static_cast<size_t>(log_offsets_[cycle]) : 0;
    std::string tail = log.substr(std::min(from, log.size()), 20000);
    return out + "the daemon's log from cycle " + std::to_string(cycle) + " on:\n" + tail;
  }

  ServerProcess* srv_;
  std::mt19937_64 rng_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Child> daemon_;
  localserver::testing::Account account_;
  int writes_ = 0;
  std::set<std::string> live_;  // hashes of versions nobody replaced
  std::set<std::string> ever_;  // hashes of every version written
  std::vector<std::string> events_;
  uint64_t cycle_ = 0;
  std::set<std::string> written_on_server_;  // in this cycle
  // Names the other side changed since both sides last agreed on them.
  std::set<std::string> changed_on_server_;
  // Versions written here over a name only this computer had changed since
  // both sides last agreed on it.
  std::set<std::string> one_sided_;
  // The versions written here to each name since both sides last agreed.
  std::map<std::string, std::vector<std::string>> written_here_;
  std::vector<uintmax_t> log_offsets_;  // the log's size as each cycle began
};

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string lastLines(const std::string& text, size_t n) {
  size_t at = text.size();
  for (size_t i = 0; i <= n && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(KillLoop, TheDaemonSurvivesKillsAtRandomMoments) {
  Result<std::unique_ptr<ServerProcess>> started = ServerProcess::Start();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  ServerProcess* srv = started->get();
  uint64_t seed = envNumber(
      "PELLIX_KILL_SEED",
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 100000);
  uint64_t cycles = envNumber("PELLIX_KILL_CYCLES", DefaultCycles());
  std::printf("kill loop: seed %llu, %llu cycles (replay with PELLIX_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cycles),
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("PELLIX_KILL_SEED=" + std::to_string(seed));
  KillLoop k(srv, seed);
  ASSERT_TRUE(k.signIn()) << readAll(k.dir_.Join("cli.txt"));
  for (int i = 0; i < 4; ++i) k.change();

  auto began = std::chrono::steady_clock::now();
  int early = 0, in_pass = 0;
  for (uint64_t c = 0; c < cycles; ++c) {
    k.cycle_ = c;
    k.written_on_server_.clear();
    uintmax_t log_size = k.logSize();
    k.log_offsets_.push_back(log_size);
    k.noteAgreement();
    ASSERT_TRUE(k.startDaemon());
    // Changes on both sides while it runs, then the kill at a random moment:
    // one time in four counted from the start of the process (before it is
    // up, while it starts, or in its first pass), else counted from the
    // daemon's start in its log, so that most kills land inside a pass.
    int changes = k.below(3);
    for (int i = 0; i < changes; ++i) k.change();
    std::chrono::milliseconds delay;
    if (k.below(4) == 0) {
      delay = std::chrono::milliseconds(k.below(static_cast<int>(StartWindow().count())));
      ++early;
    } else {
      delay = std::chrono::milliseconds(k.below(static_cast<int>(PassWindow().count())));
      if (testsupport::WaitUntil([&] { return k.startedSince(log_size); },
                                 std::chrono::seconds(20))) {
        ++in_pass;
      }
    }
    auto until = std::chrono::steady_clock::now() + delay;
    (void)testsupport::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; },
                                 delay + std::chrono::seconds(1));
    k.daemon_->Kill();
    (void)k.daemon_->Wait(std::chrono::seconds(30));
  }
  double killing = secondsSince(began);

  // With the changes stopped, a daemon that is left running brings both
  // sides together. The driver deleted on both sides at will, more than the
  // daemon lets through without asking: it confirms what the daemon holds.
  began = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.startDaemon());
  // Both sides are compared a few times a second and a pass asked for once
  // a second: the control channel takes only so many requests a minute.
  int confirmed = 0;
  auto last_look = std::chrono::steady_clock::time_point();
  auto last_ask = std::chrono::steady_clock::now();
  bool agreed = testsupport::WaitUntil(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - last_look < std::chrono::milliseconds(200)) return false;
        last_look = now;
        if (k.localFiles() == k.remoteFiles()) return true;
        if (now - last_ask < std::chrono::seconds(1)) return false;
        last_ask = now;
        if (k.cli({"status"}) == 0 &&
            readAll(k.dir_.Join("cli.txt")).find("pellix-files holds remove|keep") !=
                std::string::npos) {
          EXPECT_EQ(k.cli({"holds", "remove"}), 0) << readAll(k.dir_.Join("cli.txt"));
          ++confirmed;
        } else {
          (void)k.cli({"sync"});
        }
        return false;
      },
      std::chrono::seconds(90));
  // A last pass after agreeing finishes whatever bookkeeping is left. A
  // hold an earlier cycle left stays until it is answered, even once both
  // sides agree again (the sides may agree at the first look, before the
  // wait above answered anything): it is confirmed here too, which deletes
  // nothing that both sides still hold.
  (void)k.cli({"sync"});
  auto last_status = std::chrono::steady_clock::time_point();
  bool settled = testsupport::WaitUntil(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - last_status < std::chrono::milliseconds(250)) return false;
        last_status = now;
        if (k.cli({"status"}) != 0) return false;
        std::string said = readAll(k.dir_.Join("cli.txt"));
        if (said.find("pellix-files holds remove|keep") != std::string::npos) {
          EXPECT_EQ(k.cli({"holds", "remove"}), 0) << readAll(k.dir_.Join("cli.txt"));
          ++confirmed;
          return false;
        }
        return said.find("Up to date") != std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(settled) << readAll(k.dir_.Join("cli.txt")) << "the daemon's log:\n"
                        << lastLines(readAll(k.dir_.Join("log.txt")), 80);
  EXPECT_EQ(k.cli({"quit"}), 0) << readAll(k.dir_.Join("cli.txt"));
  if (k.daemon_->Wait(std::chrono::seconds(30)).value_or(-1) < 0) k.daemon_->Kill();
  std::printf(
      "kill loop: %llu cycles in %.1f s (%d killed from the process start, %d from the "
      "daemon's), both sides agreed %.1f s later (%d held deletions confirmed)\n",
      static_cast<unsigned long long>(cycles), killing, early, in_pass, secondsSince(began),
      confirmed);
  ASSERT_TRUE(agreed) << k.differences() << "the daemon's log:\n"
                       << lastLines(readAll(k.dir_.Join("log.txt")), 80);

  int local_trash = 0;
  std::set<std::string> all = k.everywhere(&local_trash);
  std::printf("kill loop: %zu versions kept, %d files in this computer's trash\n",
              k.live_.size(), local_trash);
  for (const std::string& h : k.live_) {
    EXPECT_TRUE(all.count(h)) << "lost version " << h << "\n" << k.storyOf(h);
  }
  // Every file on either side holds a version the driver wrote: nothing
  // torn, truncated or mixed.
  for (const auto& [p, h] : k.localFiles()) EXPECT_TRUE(k.ever_.count(h)) << "local " << p;
  // A conflicted copy is for a file both sides changed. One holding a
  // version written here over a file only this computer had changed since
  // both sides agreed means a run took its own upload for another device's
  // change (the base had missed a finished transfer).
  int copies = 0;
  for (const auto& [p, h] : k.localFiles()) {
    if (p.find(" (conflicted copy ") == std::string::npos) continue;
    ++copies;
    EXPECT_FALSE(k.one_sided_.count(h))
        << "conflicted copy " << p << " (" << KillLoop::short8(h) << ") of a file only this computer changed\n"
        << k.storyOf(h);
  }
  std::printf("kill loop: %d conflicted copies\n", copies);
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
}  // namespace pellix::reliability
