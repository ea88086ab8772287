// Figures for the planning core and the base, one measurement per process so
// that bench/run can interleave them with the yardsticks and take medians.
//
//   pellix_bench plan N PERCENT_CHANGED [ROOT]
//       MakePlan over N keys shaped like gen_tree's tree (generated in
//       memory with its names; with ROOT, the local side is scanned from a
//       gen_tree folder instead). Prints seconds, CPU seconds and the peak
//       memory per path of the scan, snapshots, base and plan together.
//   pellix_bench scan ROOT WORKERS
//       Scan of a gen_tree folder: wall and CPU seconds.
//   pellix_bench fill DB N      a base of N gen_tree-shaped entries
//   pellix_bench load DB        LoadBase: seconds and peak memory
//   pellix_bench rawload DB     the plain ordered scan of the same table
//                               into a hash map, without decoding
//
// Each prints one line of key=value figures; nothing is asserted.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/types.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "state/store.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// gen_tree's names: "Project folder %03d/Subfolder_%03d/document_%05d_%04x.ext",
// from the same xorshift sequence, so the keys are the ones a scan of its
// tree gives.
struct GenFile {
  std::string path;
  int64_t size;
};
std::vector<GenFile> genTree(size_t n) {
  static const char* ext[] = {".txt", ".docx", ".jpg", ".pdf", ".xlsx", ".png", ".md", ".cpp"};
  std::vector<GenFile> out;
  out.reserve(n);
  unsigned long long x = 88172645463325252ULL;
  for (int t = 0; out.size() < n; t++) {
    for (int s = 0; s < 10 && out.size() < n; s++) {
      for (int f = 0; f < 1000 && out.size() < n; f++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        char p[200];
        std::snprintf(p, sizeof p, "Project folder %03d/Subfolder_%03d/document_%05d_%04llx%s", t, s, f,
                      (x >> 20) & 0xffff, ext[x & 7]);
        out.push_back(GenFile{p, static_cast<int64_t>(1 + ((x >> 8) & 255))});
      }
    }
  }
  return out;
}

std::string shaOf(uint64_t v) {
  static const char* hex = "0123456789abcdef";
  std::string s(64, '0');
  uint64_t x = v * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = hex[x & 15];
  }
  return s;
}

// The three states of a synced tree: the local side (given), the server's
// tree and the base agreeing with it; `percent` of the files changed on one
// side or the other.
struct Inputs {
  plan::LocalSnapshot local;
  plan::RemoteSnapshot remote;
  state::Base base;
};

void buildSynced(Inputs& in, int percent) {
  std::vector<plan::LocalNode> nodes;
  nodes.reserve(in.local.Size());
  // Snapshots keep insertion order, in which a folder comes before what is
  // inside it.
  for (size_t i = 0; i < in.local.Size(); i++) nodes.push_back(in.local.NodeAt(i));
  auto changed = [percent](size_t i) { return percent > 0 && i % 100 < static_cast<size_t>(percent); };
  std::vector<std::string> parent_ids(nodes.size());
  {
    // The server's tree lives only until its snapshot is built, as in a pass
    // (it never meets the base).
    api::Tree tree;
    tree.workspace_id = "ws";
    tree.items.reserve(nodes.size());
    std::unordered_map<std::string, std::string> dir_ids;  // folded folder path -> id
    for (size_t i = 0; i < nodes.size(); i++) {
      const plan::LocalNode& n = nodes[i];
      std::string parent = pathx::Parent(n.path);
      api::Item it;
      it.id = std::to_string(10000000 + i);
      it.parent_id = parent.empty() ? "" : dir_ids[pathx::Fold(parent)];
      it.type = n.is_dir ? api::ItemType::kFolder : api::ItemType::kFile;
      it.name = pathx::Base(n.path);
      it.size = n.size + (!n.is_dir && changed(i) && i % 2 == 0 ? 1 : 0);
      it.mtime_ms = n.mtime_nano / 1000000;
      it.sha256 = n.is_dir ? "" : shaOf(i);
      if (n.is_dir) dir_ids[pathx::Fold(n.path)] = it.id;
      parent_ids[i] = it.parent_id;
      tree.items.push_back(std::move(it));
    }
    in.remote = plan::BuildRemote(tree, pathx::OS::kLinux);
  }
  in.base.Reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) {
    const plan::LocalNode& n = nodes[i];
    state::Entry e;
    e.path = n.path;
    e.is_dir = n.is_dir;
    e.remote_id = std::to_string(10000000 + i);
    e.remote_parent_id = parent_ids[i];
    e.remote_name = pathx::Base(n.path);
    e.remote_size = n.size;
    e.remote_mtime_ms = n.mtime_nano / 1000000;
    e.remote_sha = n.is_dir ? "" : shaOf(i);
    e.local_size = n.size + (!n.is_dir && changed(i) && i % 2 == 1 ? 1 : 0);
    e.local_mtime_unix_nano = n.mtime_nano;
    e.local_ident = n.ident;
    e.synced_sha = e.remote_sha;
    in.base.Put(pathx::Fold(n.path), e);
  }
}

int benchPlan(size_t n, int percent, const char* root) {
  long rss0 = statusKiB("VmRSS:");
  Inputs in;
  if (root) {
    auto s = plan::Scan(Context::Background(), fsx::RealFs(), root, {});
    if (!s.ok()) {
      std::fprintf(stderr, "scan: %s\n", s.error().Text().c_str());
      return 1;
    }
    in.local = std::move(*s);
  } else {
    int64_t t = 1'700'000'000'000'000'000;
    uint64_t ident = 1;
    std::vector<GenFile> files = genTree(n);
    std::string last_dir;
    for (const GenFile& f : files) {
      std::string dir = pathx::Parent(f.path);
      if (dir != last_dir) {
        std::vector<std::string> missing;  // deepest first
        for (std::string d = dir; !d.empty() && !in.local.Get(d); d = pathx::Parent(d)) missing.push_back(d);
        for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
          in.local.Add(plan::LocalNode{*d, true, 0, t, fsx::FileID{1, ident++}, 040755});
        }
        last_dir = dir;
      }
      in.local.Add(plan::LocalNode{f.path, false, f.size, t + static_cast<int64_t>(ident) * 1000,
                                   fsx::FileID{1, ident++}, 0100644});
    }
  }
  buildSynced(in, percent);
  plan::PlanOptions opts;
  opts.computer = "BENCH";
  opts.date = "2024-05-01";
  // PELLIX_BENCH_REPEAT plans again (for profiles); the figures are the
  // first plan's.
  const char* rep = std::getenv("PELLIX_BENCH_REPEAT");
  for (int i = rep ? std::atoi(rep) : 0; i > 0; i--) (void)plan::MakePlan(in.local, in.remote, in.base, opts);
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  plan::Plan p = plan::MakePlan(in.local, in.remote, in.base, opts);
  double secs = secondsSince(t0);
  double cpu = cpuSeconds() - c0;
  long peak = statusKiB("VmHWM:");
  size_t paths = in.local.Size();
  if (std::getenv("PELLIX_BENCH_SHOW") && !p.ops.empty()) {
    std::fprintf(stderr, "first op: %s %s (%s)\n", std::string(plan::ToString(p.ops[0].kind)).c_str(),
                 p.ops[0].path.c_str(), p.ops[0].reason.c_str());
  }
  std::printf("mode=plan keys=%zu changed=%d seconds=%.4f cpu=%.4f ops=%zu problems=%zu "
              "bytes_per_path=%.0f\n",
              paths, percent, secs, cpu, p.ops.size(), p.problems.size(),
              (peak - rss0) * 1024.0 / static_cast<double>(paths ? paths : 1));
  return 0;
}

int benchScan(const char* root, int workers) {
  plan::ScanOptions o;
  o.workers = workers;
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  auto s = plan::Scan(Context::Background(), fsx::RealFs(), root, o);
  double secs = secondsSince(t0);
  double cpu = cpuSeconds() - c0;
  if (!s.ok()) {
    std::fprintf(stderr, "scan: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::printf("mode=scan workers=%d nodes=%zu seconds=%.4f cpu=%.4f peak_kib=%ld\n", workers, s->Size(),
              secs, cpu, statusKiB("VmHWM:"));
  return 0;
}

int benchFill(const char* db, size_t n) {
  auto r = state::Store::Open(db);
  if (!r.ok()) {
    std::fprintf(stderr, "open: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::vector<GenFile> files = genTree(n);
  std::vector<state::BaseChange> changes;
  uint64_t i = 0;
  for (const GenFile& f : files) {
    state::Entry e;
    e.path = f.path;
    e.remote_id = std::to_string(10000000 + i);
    e.remote_parent_id = std::to_string(10000000 + i / 1000);
    e.remote_name = pathx::Base(f.path);
    e.remote_size = e.local_size = f.size;
    e.remote_mtime_ms = 1'700'000'000'000 + static_cast<int64_t>(i);
    e.local_mtime_unix_nano = e.remote_mtime_ms * 1'000'000;
    e.remote_sha = e.synced_sha = shaOf(i);
    e.local_ident = fsx::FileID{0x1234, i++};
    changes.push_back({pathx::Fold(e.path), std::move(e), false});
    if (changes.size() == 50000 || i == files.size()) {
      if (Error err = r->store->ApplyBase(changes); !err.ok()) {
        std::fprintf(stderr, "fill: %s\n", err.Text().c_str());
        return 1;
      }
      changes.clear();
    }
  }
  return r->store->Close().ok() ? 0 : 1;
}

int benchLoad(const char* db) {
  auto r = state::Store::Open(db);
  if (!r.ok()) return 1;
  long rss0 = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto base = r->store->LoadBase();
  double first = secondsSince(t0);
  long peak = statusKiB("VmHWM:") - rss0;
  if (!base.ok()) return 1;
  size_t n = base->Size();
  *base = state::Base();
  t0 = Clock::now();
  base = r->store->LoadBase();
  double again = secondsSince(t0);
  std::printf("mode=load entries=%zu seconds=%.4f again=%.4f peak_mib=%.1f\n", n, first, again,
              peak / 1024.0);
  return 0;
}

std::unordered_map<std::string, std::string> rawScan(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM base ORDER BY k", -1, &st, nullptr);
  std::unordered_map<std::string, std::string> m;
  sqlite3_stmt* c = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM base", -1, &c, nullptr);
  if (sqlite3_step(c) == SQLITE_ROW) m.reserve(static_cast<size_t>(sqlite3_column_int64(c, 0)));
  sqlite3_finalize(c);
  while (sqlite3_step(st) == SQLITE_ROW) {
    m.insert_or_assign(std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(st, 0))),
                       std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                   static_cast<size_t>(sqlite3_column_bytes(st, 1))));
  }
  sqlite3_finalize(st);
  return m;
}

int benchRawLoad(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  long rss0 = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto m = rawScan(db);
  double first = secondsSince(t0);
  long peak = statusKiB("VmHWM:") - rss0;
  size_t n = m.size();
  m = {};
  t0 = Clock::now();
  m = rawScan(db);
  double again = secondsSince(t0);
  sqlite3_close(db);
  std::printf("mode=rawload entries=%zu seconds=%.4f again=%.4f peak_mib=%.1f\n", n, first, again,
              peak / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plan" && argc >= 4) {
    return benchPlan(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argc > 4 ? argv[4] : nullptr);
  }
  if (mode == "scan" && argc >= 4) return benchScan(argv[2], std::atoi(argv[3]));
  if (mode == "fill" && argc >= 4) return benchFill(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "load" && argc >= 3) return benchLoad(argv[2]);
  if (mode == "rawload" && argc >= 3) return benchRawLoad(argv[2]);
  std::fprintf(stderr,
               "usage: pellix_bench plan N PERCENT [ROOT] | scan ROOT WORKERS | fill DB N | load DB | "
               "rawload DB\n");
  return 2;
}
