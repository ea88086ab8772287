// Figures for the local scan and the remote snapshot.
//
//   pellix_bench_plan_scan [--sizes 100000,1000000] [--dir /tmp]
//
// For each size it makes (once, then reuses) a tree of that many files under
// <dir>/pellix-bench-scan-<n>, warms the cache, and times Scan against a
// minimal single-threaded readdir+lstat walk of the same tree. Each run is a
// child process, so its peak resident memory is its own. Then it builds the
// remote snapshot of a synthetic server tree of the same size. Prints
// figures; asserts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/types.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "fsx/fs.h"

namespace pellix::plan {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a clock interval to fractional seconds, the unit in which the timings are printed.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Files per folder, folders per level: n files in n/20 folders, two levels
// of folders, names of mixed case and some non-ASCII ones.
void makeTree(const std::string& dir, long n) {
  // The marker is written last, after the files are made. A run that stops halfway leaves a folder
  // without it, so the next run deletes that folder and builds it again instead of measuring a
  // short tree.
  std::string marker = dir + "/.complete";
  struct stat st{};
  if (::stat(marker.c_str(), &st) == 0) return;
  std::printf("making %ld files under %s ...\n", n, dir.c_str());
  std::fflush(stdout);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  ::mkdir(dir.c_str(), 0755);
  const long per_folder = 20;
  // Rounds up so that a remainder gets its own folder: n = 30 gives 49 / 20 = 2 folders, the
  // second holding 10 files. For n = 100000 there are 5000 folders, 50 under each of the 100 top
  // ones.
  const long folders = (n + per_folder - 1) / per_folder;
  const long top = 100;
  long made = 0;
  for (long f = 0; f < folders && made < n; ++f) {
    // The same top folder comes round again every 100 folders, so mkdir often finds it already
    // there; its result is not looked at. A folder that is really absent shows up when open fails
    // below.
    std::string a = dir + "/Project " + std::to_string(f % top);
    ::mkdir(a.c_str(), 0755);
    std::string b = a + "/Sub-Folder_" + std::to_string(f / top) + ((f % 7 == 0) ? " \xC3\xA9t\xC3\xA9" : "");
    ::mkdir(b.c_str(), 0755);
    for (long i = 0; i < per_folder && made < n; ++i, ++made) {
      std::string p = b + "/Document " + std::to_string(i) + (i % 3 ? ".txt" : ".PDF");
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
  std::ofstream(marker) << "done\n";
}

// The baseline: what any scanner has to do at least.
long walk(const std::string& dir) {
  // Counts folders as well as files, and the marker too: a tree of 100000 files gives 100000 +
  // 5000 + 100 + 1 = 105101 entries.
  long count = 0;
  std::vector<std::string> stack{dir};
  struct stat st{};
  while (!stack.empty()) {
    // The path is moved out before the pop because the loop below pushes to the same vector, which
    // may reallocate it.
    std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = ::readdir(h)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string p = d + "/" + e->d_name;
      // lstat does not follow links, so a link to a folder is counted but not entered and cannot
      // send the walk round in a loop.
      if (::lstat(p.c_str(), &st) != 0) continue;
      ++count;
      if (S_ISDIR(st.st_mode)) stack.push_back(std::move(p));
    }
    ::closedir(h);
  }
  return count;
}

struct Run {
  double secs = 0;
  long peak_kb = 0;
  long result = 0;
};

// Runs fn in a child process; its result goes back through a pipe.
Run inChild(const std::function<long()>& fn) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto t0 = Clock::now();
    long r = fn();
    double s = seconds(Clock::now() - t0);
    // Seconds first, then the result: the parent reads them in this order. _exit skips the stdio
    // flush, so an fn that prints to stdout has to flush it itself.
    if (::write(fds[1], &s, sizeof s) != sizeof s || ::write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  Run run;
  // The parent closed its own write end above; otherwise a child that dies early would leave this
  // read waiting for an end of file that never comes.
  if (::read(fds[0], &run.secs, sizeof run.secs) != sizeof run.secs ||
      ::read(fds[0], &run.result, sizeof run.result) != sizeof run.result) {
    std::fprintf(stderr, "child failed\n");
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would
  // combine all children waited for so far. Linux gives ru_maxrss in kilobytes.
  run.peak_kb = ru.ru_maxrss;
  return run;
}

Run best(int times, const std::function<long()>& fn) {
  Run b;
  for (int i = 0; i < times; ++i) {
    Run r = inChild(fn);
    // The first run is taken unconditionally, since the zero seconds in a fresh Run would beat any
    // real time.
    if (i == 0 || r.secs < b.secs) {
      long peak = std::max(b.peak_kb, r.peak_kb);
      b = r;
      b.peak_kb = peak;
    }
  }
  return b;
}

// The peak of the calling process so far. It never falls, so a stage can only be told apart by
// reading it before and after.
long peakKb() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

api::Tree syntheticTree(long n) {
  api::Tree t;
  t.workspace_id = "ws";
  t.fingerprint = "fp";
  t.trash_id = "trash";
  // Room for the files, their folders, the top folders and the trash: 105101 items against 105200
  // reserved for n = 100000. Growing the vector would briefly hold two copies and raise the peak
  // reported for the tree.
  t.items.reserve(static_cast<size_t>(n + n / 20 + 200));
  auto add = [&](std::string id, std::string parent, api::ItemType type, std::string name, long i) {
    api::Item it;
    it.id = std::move(id);
    it.parent_id = std::move(parent);
    it.type = type;
    it.name = std::move(name);
    it.size = type == api::ItemType::kFile ? 1000 + i : 0;
    it.mtime_ms = 1700000000000 + i;
    if (type == api::ItemType::kFile) {
      static const char kHex[] = "0123456789abcdef";
      it.sha256.resize(64);
      // Fills the hash with digits that depend only on i, so each run builds the same tree. The
      // top four bits of x pick the digit, as the low bits of such a generator repeat quickly; i =
      // 0 starts with '1'.
      uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
      for (int k = 0; k < 64; ++k) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        it.sha256[k] = kHex[x >> 60];
      }
    }
    it.created = i;
    t.items.push_back(std::move(it));
  };
  add("trash", "", api::ItemType::kFolder, "Deleted files", 0);
  const long per_folder = 20, top = 100;
  const long folders = (n + per_folder - 1) / per_folder;
  // Parents are added before their children, and only as many top folders as f % top can reach
  // below when there are fewer than 100 folders.
  for (long f = 0; f < top && f < folders; ++f) {
    add("t" + std::to_string(f), "", api::ItemType::kFolder, "Project " + std::to_string(f), f);
  }
  long made = 0;
  for (long f = 0; f < folders && made < n; ++f) {
    std::string fid = "f" + std::to_string(f);
    add(fid, "t" + std::to_string(f % top), api::ItemType::kFolder,
        "Sub-Folder_" + std::to_string(f / top), f);
    for (long i = 0; i < per_folder && made < n; ++i, ++made) {
      add(std::to_string(10000000 + made), fid, api::ItemType::kFile,
          "Document " + std::to_string(i) + (i % 3 ? ".txt" : ".PDF"), made);
    }
  }
  return t;
}

}  // namespace
}  // namespace pellix::plan

// For each size, runs the local part and then the remote part. --only remote leaves out the first
// and --only scan the second; any other value runs both.
int main(int argc, char** argv) {
  using namespace pellix::plan;
  std::vector<long> sizes = {100000, 1000000};
  std::string base = "/tmp";
  std::string only;
  // Arguments are taken in pairs: a last flag without a value is ignored, and so is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sizes") {
      sizes.clear();
      std::string s = argv[i + 1];
      // For "100,200", p = 0 finds the comma at 3 and yields 100; p = 4 finds none, so q becomes 7
      // and yields 200; p = 8 ends the loop.
      for (size_t p = 0; p < s.size();) {
        size_t q = s.find(',', p);
        if (q == std::string::npos) q = s.size();
        sizes.push_back(std::stol(s.substr(p, q - p)));
        p = q + 1;
      }
    } else if (a == "--only") {
      only = argv[i + 1];
    } else if (a == "--dir") {
      base = argv[i + 1];
    }
  }
  for (long n : sizes) {
    std::string dir = base + "/pellix-bench-scan-" + std::to_string(n);
    if (only != "remote") {
    makeTree(dir, n);
    walk(dir);  // warm the cache
    Run w = best(3, [&] { return walk(dir); });
    Run s = best(3, [&] {
      auto snap = Scan(pellix::Context::Background(), pellix::fsx::RealFs(), dir, {});
      if (!snap.ok()) return -1L;
      std::fprintf(stderr, "  snapshot storage: %.1f MB for %zu nodes\n", snap->MemoryBytes() / 1e6,
                   snap->Size());
      return static_cast<long>(snap->Size());
    });
    // A ratio above 1 means Scan took longer than the plain walk. Peaks are kilobytes divided by
    // 1024, while snapshot storage is counted in units of 1e6 bytes, so the two differ slightly in
    // scale.
    std::printf("scan %ld files: baseline walk %.3fs (%ld entries, peak %.0f MB); Scan %.3fs "
                "(%ld nodes, peak %.0f MB); ratio %.2f\n",
                n, w.secs, w.result, w.peak_kb / 1024.0, s.secs, s.result, s.peak_kb / 1024.0,
                s.secs / w.secs);
    std::fflush(stdout);
    }
    if (only == "scan") continue;

    // inChild's own time would include making the tree, so BuildRemote is timed inside and the
    // returned Run is dropped. The peak is read once before the build, for the tree alone, and
    // again after it.
    Run r = inChild([&] {
      pellix::api::Tree tree = syntheticTree(n);
      long before = peakKb();
      auto t0 = std::chrono::steady_clock::now();
      RemoteSnapshot snap = BuildRemote(tree, pellix::pathx::OS::kWindows);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("remote %ld items: BuildRemote %.3fs, %zu nodes, storage %.1f MB; peak %.0f MB "
                  "with the tree (tree alone %.0f MB)\n",
                  static_cast<long>(tree.items.size()), secs, snap.Size(), snap.MemoryBytes() / 1e6,
                  peakKb() / 1024.0, before / 1024.0);
      std::fflush(stdout);
      return static_cast<long>(snap.Size());
    });
    (void)r;
    std::fflush(stdout);
  }
  return 0;
}
