// Folder watcher figures; prints, never asserts.
//   pellix_bench_watch ROOT WALK [RUNS]
// ROOT is a tree made by the yardsticks' gen_tree (100 100 10 gives 100k
// files in ~10k folders); WALK is the yardsticks' walk program, whose "min"
// walk of the same tree, run between our runs, is the yardstick for the time
// to watch every folder. Prints medians: the time to watch the tree and its
// ratio to the walk, the memory the watches take, and how long after the
// settle delay a write wakes the engine.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/watch.h"
#include "fsx/fs.h"

namespace {

using Steady = std::chrono::steady_clock;

// Heap in use, in KiB: the watcher's own memory (the system keeps its
// watches in kernel memory, which no process figure shows).
long heapKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double walkSeconds(const std::string& walk, const std::string& root) {
  std::string cmd = "'" + walk + "' min '" + root + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double s = 0;
  while (std::fgets(line, sizeof line, p)) {
    if (const char* at = std::strstr(line, "seconds=")) s = std::atof(at + 8);
  }
  pclose(p);
  return s;
}

// The leaf folders, to write into.
void leaves(const std::string& dir, std::vector<std::string>* out) {
  auto entries = pellix::fsx::RealFs().ReadDir(dir);
  if (!entries.ok()) return;
  bool any = false;
  for (const auto& e : entries.value()) {
    if (!e.is_dir) continue;
    any = true;
    leaves(pellix::fsx::JoinPath(dir, e.name), out);
  }
  if (!any) out->push_back(dir);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellix;
  if (argc < 3) {
    std::fprintf(stderr, "usage: pellix_bench_watch ROOT WALK [RUNS]\n");
    return 2;
  }
  const std::string root = argv[1], walk = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  constexpr auto kSettle = std::chrono::milliseconds(2000);

  std::vector<std::string> leaf;
  leaves(root, &leaf);
  std::vector<double> ours, yard, kib, late;
  size_t folders = 0;
  for (int r = 0; r < runs; ++r) {
    yard.push_back(walkSeconds(walk, root));

    std::mutex mu;
    std::condition_variable cv;
    Steady::time_point woke{};
    int wakes = 0;
    engine::WatcherHost host;
    host.fs = &fsx::RealFs();
    host.root = [&] { return root; };
    host.settle = kSettle;
    host.wake = [&] {
      std::lock_guard<std::mutex> g(mu);
      woke = Steady::now();
      ++wakes;
      cv.notify_all();
    };
    const long before = heapKiB();
    const auto t0 = Steady::now();
    Context ctx = Context::WithCancel(Context::Background());
    auto w = engine::Watcher::newWatcher(host, ctx);
    const auto t1 = Steady::now();
    if (!w.ok()) {
      std::fprintf(stderr, "watch: %s\n", w.error().Text().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    kib.push_back(static_cast<double>(heapKiB() - before));
    folders = w.value()->watchedForTest().size();

    // One write into a leaf folder; the wake-up comes a settle delay later.
    const std::string file = fsx::JoinPath(leaf[static_cast<size_t>(r) % leaf.size()], "bench-write.txt");
    auto f = fsx::RealFs().CreateExcl(file, 0644);
    const auto written = Steady::now();
    if (f.ok()) (void)f.value()->Close();
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return wakes > 0; });
      late.push_back(wakes > 0 ? std::chrono::duration<double, std::milli>(woke - written - kSettle).count() : -1);
    }
    (void)fsx::RealFs().Remove(file);
    w.value()->close();
  }
  const double o = median(ours), y = median(yard);
  std::printf("watch %zu folders: %.3f s (walk min %.3f s, %.2fx); heap %.0f KiB (%.2f KiB per folder); "
              "write to wake-up: settle + %.1f ms (goal <= 100 ms); medians of %d runs\n",
              folders, o, y, y > 0 ? o / y : 0, median(kib), folders ? median(kib) / folders : 0, median(late), runs);
  return 0;
}
