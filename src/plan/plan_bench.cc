// Planner figures: MakePlan over a synced tree of one million keys, with
// nothing changed and with a tenth of the keys changed. Prints, never
// asserts.
//
//   pellix_bench_plan [keys]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plan/plan.h"
#include "state/store.h"
#include "pathx/path.h"

namespace pellix::plan {
namespace {

// Holds one made-up state in the three forms MakePlan compares: the local side, the server side
// and the base both last agreed on. build() fills them together, so without changes they match key
// for key, and run() times the planner on them.
struct Tree {
  LocalSnapshot local;
  RemoteSnapshot remote;
  state::BaseMap base;
};

// Folders of 100 files, 20 folders per parent folder, as deep as needed.
void build(Tree& t, size_t keys, bool changed) {
  t.base.reserve(keys);
  size_t n = 0;
  uint64_t ident = 1;
  auto dirPath = [](size_t d) {
    std::string p;
    // d in base 20, each digit one level: "d3/d17/d5".
    std::string parts;
    do {
      std::string part = "d" + std::to_string(d % 20);
      p = p.empty() ? part : part + "/" + p;
      d /= 20;
    } while (d > 0);
    return p;
  };
  // n counts folders and files alike: a full folder takes 101 keys, so one million keys make 9901
  // folders, the last with 99 files.
  for (size_t d = 0; n < keys; d++) {
    std::string dir = dirPath(d);
    std::string dir_id = "D" + std::to_string(d);
    std::string parent = pathx::Parent(dir);
    // The parent is folder d / 20, added earlier in this loop, so the base already has its
    // identifier: folder 45 is "d2/d5", and its parent is "D2".
    std::string parent_id = parent.empty() ? "" : t.base[pathx::Fold(parent)].remote_id;
    state::Entry de;
    de.path = dir;
    de.is_dir = true;
    de.remote_id = dir_id;
    de.remote_parent_id = parent_id;
    de.remote_name = pathx::Base(dir);
    // Identities must not repeat: the planner finds local moves by matching the identity of a new
    // path with one in the base.
    de.local_ident = fsx::FileID{1, ident++};
    t.local.Add(LocalNode{dir, true, 0, 1, de.local_ident, 0755});
    t.remote.Add(RemoteNode{dir, true, dir_id, parent_id, de.remote_name, 0, 0, "", 0});
    t.base.emplace(pathx::Fold(dir), de);
    n++;
    for (int f = 0; f < 100 && n < keys; f++, n++) {
      std::string path = dir + "/File " + std::to_string(f) + ".txt";
      state::Entry e;
      e.path = path;
      e.remote_id = "F" + std::to_string(n);
      e.remote_parent_id = dir_id;
      e.remote_name = pathx::Base(path);
      e.remote_size = e.local_size = 1000 + f;
      e.remote_mtime_ms = 1700000000000 + static_cast<int64_t>(n);
      e.remote_sha = std::string(64, 'a');
      e.local_mtime_unix_nano = e.remote_mtime_ms * 1000000;
      e.local_ident = fsx::FileID{1, ident++};
      LocalNode l{path, false, e.local_size, e.local_mtime_unix_nano, e.local_ident, 0644};
      RemoteNode r{path, false, e.remote_id, dir_id, e.remote_name, e.remote_size,
                   e.remote_mtime_ms, e.remote_sha, 0};
      // Only l and r are altered; e enters the base as it was, which is what makes the change
      // visible. Of 40 successive values of n, two change the local size, two the server
      // identifier and one the hash, except where a value falls on a folder.
      if (changed) {
        switch (n % 40) {
          case 0:
          case 1:
            l.size++;  // edited here
            break;
          case 2:
          case 3:
            r.id += "x";  // a new version on the server
            break;
          case 4:
            r.sha = std::string(64, 'b');  // metadata only
            break;
        }
      }
      t.base.emplace(pathx::Fold(path), e);
      t.local.Add(l);
      t.remote.Add(r);
    }
    // These are in neither the base nor n, so the key count that run() prints leaves them out.
    if (changed) {
      // New on both sides.
      t.local.Add(LocalNode{dir + "/new here.txt", false, 5, 5, fsx::FileID{1, ident++}, 0644});
      t.remote.Add(RemoteNode{dir + "/new there.txt", false, "N" + std::to_string(d), dir_id,
                              "new there.txt", 5, 5, "", 0});
    }
  }
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void run(size_t keys, bool changed) {
  auto t0 = std::chrono::steady_clock::now();
  Tree t;
  build(t, keys, changed);
  auto t1 = std::chrono::steady_clock::now();
  PlanOptions opts;
  opts.computer = "BENCH";
  opts.date = "2024-05-01";
  const state::Base base = state::ToBase(t.base);
  Plan best;
  double best_s = 1e9, best_cpu = 0;
  // The fastest of three runs counts, which dampens noise from the rest of the machine. The base
  // was converted before, outside both the build time and the planning time.
  for (int i = 0; i < 3; i++) {
    auto a = std::chrono::steady_clock::now();
    std::clock_t c = std::clock();
    Plan p = MakePlan(t.local, t.remote, base, opts);
    double s = seconds(std::chrono::steady_clock::now() - a);
    if (s < best_s) {
      best_s = s;
      // Read before the plan is moved, so that the move is not counted.
      best_cpu = static_cast<double>(std::clock() - c) / CLOCKS_PER_SEC;
      best = std::move(p);
    }
  }
  PlanCounts c = best.Counts();
  std::printf("%-11s keys %zu (build %.2fs): MakePlan %.3fs (cpu %.3fs), %zu ops (%d up, %d down, %d other, "
              "%d removals), %zu problems\n",
              changed ? "10% changed" : "unchanged", t.base.size(), seconds(t1 - t0), best_s, best_cpu,
              best.ops.size(), c.uploads, c.downloads, c.other, c.removals, best.problems.size());
}

}  // namespace
}  // namespace pellix::plan

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and build() then leaves the tree empty.
  size_t keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  pellix::plan::run(keys, false);
  pellix::plan::run(keys, true);
  return 0;
}
