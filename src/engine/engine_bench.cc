// Engine figures on a folder already in sync with the local server: an
// unchanged poll (no scan) and a full no-change pass (scan, base, plan),
// beside the yardsticks measured in the same run — the "walk min" of the
// same tree and a plain read of the base table — and beside two well-known
// tools doing the same no-change job on the same tree: rclone sync between
// two local folders and unison between two local roots. Prints, never
// asserts.
//
//   pellix_bench_engine YARDSTICKS_DIR [FILES_PER_FOLDER [RUNS]]
//
// The tree is gen_tree's 10 x 10 folders of FILES_PER_FOLDER files (1000:
// 100,000 files). Runs are interleaved; figures are medians.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/auth.h"
#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "engine/real_parts.h"
#include "local-server/testing/server_process.h"
#include "plan/scan.h"
#include "secret/secret.h"

namespace pellix::engine {

struct EngineTestPeer {
  Engine& e;
  Engine::Impl& impl() { return *e.impl_; }
  void pass(bool scan) {
    {
      MutexLock g(impl().mu_);
      if (scan) impl().requestScanLocked();
    }
    impl().pass(Context::Background());
  }
  // The pieces of a pass on their own, to show where its time goes.
  size_t loadBase() {
    std::shared_ptr<state::Store> store;
    {
      MutexLock g(impl().mu_);
      store = impl().store_;
    }
    Result<state::Base> b = store->LoadBase();
    return b.ok() ? b->Size() : 0;
  }
  size_t scan(const std::string& root) {
    Result<plan::LocalSnapshot> l =
        plan::Scan(Context::Background(), *impl().fs_, root, plan::ScanOptions{});
    return l.ok() ? l->Size() : 0;
  }
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

// The yardstick's own figure: "seconds=" of its output line.
double walkMin(const std::string& ys, const std::string& root) {
  std::string out = output("'" + ys + "/walk' min '" + root + "'");
  size_t at = out.find("seconds=");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 8);
}

// A plain read of the base table: every key and value touched once.
double baseRead(const std::string& db_path, size_t* rows) {
  return secondsOf([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, v FROM base", -1, &st, nullptr);
    size_t n = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0)) + sqlite3_column_bytes(st, 1);
      ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    *rows = bytes > 0 ? n : 0;
  });
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pellix_bench_engine YARDSTICKS_DIR [FILES_PER_FOLDER [RUNS]]\n");
    return 2;
  }
  // Line by line, so figures survive an interrupted run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string ys = argv[1];
  int per_folder = argc > 2 ? std::atoi(argv[2]) : 1000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  char tmpl[] = "/tmp/pellix-engine-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path tmp = tmpl;
  std::string root = (tmp / "folder").string();
  std::string settings = (tmp / "settings").string();
  std::printf("tree: %s\n",
              output("'" + ys + "/gen_tree' '" + root + "' 10 10 " + std::to_string(per_folder))
                  .c_str());

  auto srv = localserver::testing::ServerProcess::Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "local server: %s\n", srv.error().Text().c_str());
    return 1;
  }
  auto acct = (*srv)->CreateUser("", 0);
  if (!acct.ok()) return 1;

  Config c;
  c.server_base = (*srv)->url();
  c.config_dir = settings;
  c.root = root;
  c.secrets = secret::NewFileStore(settings);
  c.manual = true;
  c.stable_age = std::chrono::nanoseconds(1);
  c.updates = [](const Context&, const std::string&) -> Result<update::CheckResult> {
    return Error::New("no update check");
  };
  UseRealParts(c);
  auto engine = Engine::New(c);
  if (!engine.ok()) return 1;
  Engine& e = **engine;
  auto signin =
      api::PairingSignIn(Context::Background(), (*srv)->url(), acct->pairing_code, "bench",
                         api::HTTPClient{api::NewPlatformTransport()}, nullptr);
  if (!signin.ok() || !e.AdoptSignIn(Context::Background(), *signin).ok()) return 1;
  EngineTestPeer peer{e};

  // Bring the folder into sync: the first pass uploads everything, the
  // next ones settle the base and store the fingerprint.
  double first = secondsOf([&] { peer.pass(true); });
  std::printf("first sync: %.2f s (%s: %s)\n", first, std::string(plan::ToString(e.Status().state)).c_str(),
              e.Status().message.c_str());
  for (int i = 0; i < 4; ++i) {
    peer.pass(true);
    if (e.Status().state == plan::State::kUpToDate && e.Status().pending == 0) break;
  }
  plan::Status s = e.Status();
  std::printf("in sync: %s, %d files in the base\n", s.message.c_str(), s.synced_files);

  // The two tools' own copies, settled once.
  std::string mirror = (tmp / "mirror").string();
  std::system(("cp -a '" + root + "' '" + mirror + "'").c_str());
  bool rclone = have("rclone"), unison = have("unison");
  std::string unison_env = "UNISON='" + (tmp / "unison").string() + "' ";
  std::string rclone_cmd = "rclone sync --config /dev/null '" + root + "' '" + mirror + "' >/dev/null 2>&1";
  std::string unison_cmd = unison_env + "unison '" + root + "' '" + mirror +
                           "' -batch -silent -confirmbigdel=false >/dev/null 2>&1";
  if (rclone) std::system(rclone_cmd.c_str());
  if (unison) std::system(unison_cmd.c_str());

  std::vector<double> poll, full, walk, base, rc, un, load, scan;
  size_t rows = 0;
  std::string db = (fs::path(settings) / "sync.db").string();
  for (int r = 0; r < runs; ++r) {
    poll.push_back(secondsOf([&] { peer.pass(false); }));
    full.push_back(secondsOf([&] { peer.pass(true); }));
    walk.push_back(walkMin(ys, root));
    base.push_back(baseRead(db, &rows));
    load.push_back(secondsOf([&] { peer.loadBase(); }));
    scan.push_back(secondsOf([&] { peer.scan(root); }));
    if (rclone) rc.push_back(secondsOf([&] { std::system(rclone_cmd.c_str()); }));
    if (unison) un.push_back(secondsOf([&] { std::system(unison_cmd.c_str()); }));
  }
  s = e.Status();
  double p = median(poll), f = median(full), w = median(walk), b = median(base);
  std::printf("after the runs: %s\n", s.message.c_str());
  std::printf("base rows: %zu, runs: %d (medians)\n", rows, runs);
  std::printf("unchanged poll:       %.4f s  = %.2fx base read %.4f s (goal <= 1.2x)\n", p, p / b, b);
  std::printf("full no-change pass:  %.4f s  = %.2fx (walk min %.4f s + base read) (goal <= 1.5x)\n",
              f, f / (w + b), w);
  std::printf("of which: LoadBase %.4f s, Scan %.4f s\n", median(load), median(scan));
  if (rclone) {
    double x = median(rc);
    std::printf("rclone sync (local):  %.4f s  -> the pass takes %.2fx of it\n", x, f / x);
  } else {
    std::printf("rclone sync: not installed (apt-get install rclone)\n");
  }
  if (unison) {
    double x = median(un);
    std::printf("unison (two roots):   %.4f s  -> the pass takes %.2fx of it\n", x, f / x);
  } else {
    std::printf("unison: not installed (apt-get install unison)\n");
  }
  (void)e.Close();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}

}  // namespace
}  // namespace pellix::engine

int main(int argc, char** argv) { return pellix::engine::run(argc, argv); }
