#include "plan/scan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "fsx/errors.h"
#include "pathx/names.h"
#include "status/words.h"

namespace pellix::plan {
namespace {

constexpr const char* kMsgLink = "Shortcuts and symbolic links are not synced.";
constexpr const char* kMsgSpecial = "This is not an ordinary file, so it is not synced.";
constexpr const char* kMsgCollision =
    "Another item in this folder has a name that differs only in capitalisation, so this one is "
    "not synced.";
constexpr const char* kMsgTooMany = "This folder holds more files than Pellix Files can sync in one go.";
constexpr const char* kMsgTooDeep = "This folder is nested too deeply to sync.";

bool isLink(const fsx::FileInfo& info) {
  return (info.mode & fsx::kModeSymlink) != 0 || fsx::IsReparsePoint(info);
}

// A folder for the scan: a directory that is neither a link nor a reparse
// point (a link to a folder is not a folder when examined without following).
bool isPlainFolder(const fsx::FileInfo& info) {
  return info.is_dir && !isLink(info) && (info.mode & fsx::kModeType) == fsx::kModeDir;
}

LocalNode nodeOf(std::string path, const fsx::FileInfo& info, fsx::FileID ident) {
  LocalNode n;
  n.path = std::move(path);
  n.is_dir = info.is_dir;
  n.size = info.is_dir ? 0 : info.size;
  n.mtime_nano = info.MtimeNano();
  n.ident = ident;
  n.mode = info.mode;
  return n;
}

}  // namespace

// --- LocalSnapshot -----------------------------------------------------------

void LocalSnapshot::put(uint32_t dir, std::string_view name, std::string_view fold,
                        const LocalNode& n) {
  bool added = false;
  uint32_t i = table_.Put(dir, name, fold, &added);
  Data d{n.size, n.mtime_nano, n.ident.volume, n.ident.index, n.mode, n.is_dir};
  if (added) {
    data_.push_back(d);
  } else {
    if (!data_[i].is_dir) --files_;
    data_[i] = d;
  }
  if (!n.is_dir) ++files_;
}

void LocalSnapshot::Add(const LocalNode& node) {
  pathx::ParentBase pb = pathx::Split(node.path);
  put(table_.Dir(pb.parent), pb.base, pathx::FoldName(pb.base), node);
  if (!node.raw.empty() || !names_.Empty()) {
    names_.Set(pathx::Fold(node.path), node.raw.empty() ? pb.base : node.raw);
  }
}

void LocalSnapshot::Block(std::string_view p) { blocked_.Add(pathx::Fold(p)); }

LocalNode LocalSnapshot::NodeAt(size_t i) const {
  const Data& d = data_[i];
  LocalNode n;
  n.path = table_.PathAt(static_cast<uint32_t>(i));
  n.is_dir = d.is_dir;
  n.size = d.size;
  n.mtime_nano = d.mtime_nano;
  n.ident = fsx::FileID{d.volume, d.index};
  n.mode = d.mode;
  if (!names_.Empty()) n.raw = std::string(names_.Find(table_.KeyAt(static_cast<uint32_t>(i))));
  return n;
}

LocalNodeView LocalSnapshot::ViewAt(size_t i) const {
  const Data& d = data_[i];
  return LocalNodeView{table_.PartsAt(static_cast<uint32_t>(i)), d.is_dir, d.size, d.mtime_nano,
                       fsx::FileID{d.volume, d.index}, d.mode};
}

std::optional<LocalNode> LocalSnapshot::Find(std::string_view key) const {
  uint32_t i = table_.Find(key);
  if (i == detail::PathTable::kNone) return std::nullopt;
  return NodeAt(i);
}

std::optional<LocalNode> LocalSnapshot::Get(std::string_view p) const { return Find(pathx::Fold(p)); }

std::vector<std::string> LocalSnapshot::Keys() const {
  std::vector<std::string> out;
  out.reserve(Size());
  for (size_t i = 0; i < Size(); ++i) out.push_back(KeyAt(i));
  return out;
}

size_t LocalSnapshot::MemoryBytes() const {
  return table_.Bytes() + data_.capacity() * sizeof(Data);
}

// --- Scan --------------------------------------------------------------------

// The walk itself runs on the calling thread, in the one order that decides
// what a file limit keeps. The system calls (one listing per folder, one
// examination and one identity per entry) dominate its cost, so a few
// workers list and examine the folders waiting on the walk's stack ahead of
// it, nearest first; the walk takes each folder's prepared listing when it
// gets there, or prepares it itself when no worker has started it. The
// result is the same as a walk without workers.
class Scanner {
 public:
  Scanner(const Context& ctx, fsx::FS& fs, const std::string& root, const ScanOptions& opts)
      : ctx_(ctx), fs_(fs), root_(root), max_depth_(opts.max_depth), max_files_(opts.max_files),
        workers_wanted_(opts.workers) {
    for (const std::string& k : opts.excluded) {
      if (!k.empty()) excluded_.insert(k);
    }
  }

  Result<LocalSnapshot> Run() {
    Result<fsx::FileInfo> info = fs_.Lstat(root_);
    if (!info.ok()) {
      if (fsx::IsNotExist(info.error())) return Error::From(kErrRootMissing);
      return info.error();
    }
    if (!isPlainFolder(*info)) return Error::From(kErrRootNotFolder);

    startWorkers();
    stack_.push_back({"", 0, std::make_shared<Job>(root_)});
    bool complete = true;
    while (!stack_.empty()) {
      if (Error err = ctx_.Err(); !err.ok()) {
        stopWorkers();
        return err;
      }
      Pending f = std::move(stack_.back());
      stack_.pop_back();
      if (!list(f)) {
        complete = false;  // the file limit was reached
        break;
      }
    }
    stopWorkers();
    if (Error err = ctx_.Err(); !err.ok()) return err;
    if (complete) sortProblems(snap_.problems);
    return std::move(snap_);
  }

  ~Scanner() { stopWorkers(); }

 private:
  // One entry of a listing as a worker prepared it.
  struct Examined {
    bool ignored = false;
    std::string name;  // NFC
    std::string raw;   // the name as listed, when it is not name; else empty
    std::string fold;  // FoldName(name)
    std::string abs;
    Error err;  // from Lstat
    fsx::FileInfo info;
    fsx::FileID ident;
  };
  struct Listing {
    Error err;  // from ReadDir
    std::vector<Examined> items;  // in raw-name byte order
  };
  enum class JobState { kQueued, kRunning, kDone };
  struct Job {
    explicit Job(std::string a) : abs(std::move(a)) {}
    std::string abs;
    std::mutex mu;
    std::condition_variable cv;
    JobState state = JobState::kQueued;  // guarded by mu
    Listing result;                      // guarded by mu until kDone
  };
  struct Pending {
    std::string path;
    int depth;
    std::shared_ptr<Job> job;
  };

  Listing examine(const std::string& abs) {
    Listing l;
    Result<std::vector<fsx::DirEntry>> listed = fs_.ReadDir(abs);
    if (!listed.ok()) {
      l.err = listed.error();
      return l;
    }
    std::vector<fsx::DirEntry>& entries = *listed;
    std::sort(entries.begin(), entries.end(),
              [](const fsx::DirEntry& a, const fsx::DirEntry& b) { return a.name < b.name; });
    l.items.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      // A folder of a million entries must not hold up a cancelled scan;
      // the walk sees the context's error and drops the listing.
      if ((i & 1023) == 1023 && ctx_.Done()) break;
      Examined& x = l.items[i];
      const std::string& raw = entries[i].name;
      if (pathx::IsIgnored(raw)) {
        x.ignored = true;
        continue;
      }
      x.name = pathx::NFC(raw);
      if (x.name != raw) x.raw = raw;
      x.fold = pathx::FoldName(x.name);
      x.abs = fsx::JoinPath(abs, raw);
      Result<fsx::FileInfo> info = fs_.Lstat(x.abs);
      if (!info.ok()) {
        x.err = info.error();
        continue;
      }
      x.info = std::move(*info);
      if (!isLink(x.info) && !fsx::IsSpecial(x.info)) x.ident = fs_.Identity(x.abs, x.info);
    }
    return l;
  }

  // The listing of a folder: prepared by a worker, or here when none has
  // started on it.
  Listing take(Job& job) {
    std::unique_lock lk(job.mu);
    if (job.state == JobState::kQueued) {
      job.state = JobState::kRunning;
      lk.unlock();
      return examine(job.abs);
    }
    job.cv.wait(lk, [&] { return job.state == JobState::kDone; });
    return std::move(job.result);
  }

  void startWorkers() {
    if (workers_wanted_ < 2) return;
    size_t n = static_cast<size_t>(workers_wanted_);
    for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }

  void stopWorkers() {
    {
      std::lock_guard lk(pool_mu_);
      stop_ = true;
      queue_.clear();
    }
    pool_cv_.notify_all();
    workers_.clear();  // joins
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(pool_mu_);
        pool_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_ || ctx_.Done()) return;
        job = std::move(queue_.back());
        queue_.pop_back();
      }
      {
        std::lock_guard lk(job->mu);
        if (job->state != JobState::kQueued) continue;
        job->state = JobState::kRunning;
      }
      Listing l = examine(job->abs);
      {
        std::lock_guard lk(job->mu);
        job->result = std::move(l);
        job->state = JobState::kDone;
      }
      job->cv.notify_all();
    }
  }

  void problem(std::string path, ProblemKind kind, std::string message, bool retrying) {
    snap_.problems.push_back(Problem{std::move(path), kind, std::move(message), retrying});
  }

  // Lists one folder; false when the file limit stops the scan.
  bool list(const Pending& f) {
    Listing listing = take(*f.job);
    if (!listing.err.ok()) {
      snap_.partial = true;
      problem(f.path, ProblemKind::kAccess, readDirMessage(listing.err), true);
      return true;
    }
    uint32_t dir = snap_.table_.Dir(f.path);
    const std::string dir_key = snap_.table_.DirKey(dir);
    std::unordered_set<std::string_view> seen;
    seen.reserve(listing.items.size());
    size_t first_child = stack_.size();
    for (Examined& x : listing.items) {
      if (x.ignored) continue;
      // The Path is built only where it is kept: for folders, problems and
      // blocked items, not for every plain file.
      auto path = [&f, &x] { return f.path.empty() ? x.name : f.path + "/" + x.name; };
      if (!x.err.ok()) {
        if (fsx::IsNotExist(x.err)) continue;  // gone since the listing
        snap_.partial = true;
        problem(path(), ProblemKind::kAccess,
                "Could not read this item: " + status::plainErr(x.err) + ".", true);
        continue;
      }
      if (isLink(x.info)) {
        std::string p = path();
        snap_.Block(p);
        problem(std::move(p), ProblemKind::kSkipped, kMsgLink, false);
        continue;
      }
      if (fsx::IsSpecial(x.info)) {
        std::string p = path();
        snap_.Block(p);
        problem(std::move(p), ProblemKind::kSkipped, kMsgSpecial, false);
        continue;
      }
      if (!seen.insert(x.fold).second) {
        problem(path(), ProblemKind::kCollision, kMsgCollision, false);
        continue;
      }
      if (++count_ > max_files_) {
        snap_.partial = true;
        problem(path(), ProblemKind::kSkipped, kMsgTooMany, false);
        return false;
      }
      snap_.put(dir, x.name, x.fold, nodeOf(std::string(), x.info, x.ident));
      if (!x.raw.empty()) {
        snap_.names_.Set(dir_key.empty() ? x.fold : dir_key + "/" + x.fold, std::move(x.raw));
      }
      if (!x.info.is_dir) continue;
      if (!excluded_.empty() && excluded_.count(dir_key.empty() ? x.fold : dir_key + "/" + x.fold)) {
        continue;
      }
      if (f.depth + 1 < max_depth_) {
        stack_.push_back({path(), f.depth + 1, std::make_shared<Job>(std::move(x.abs))});
      } else {
        problem(path(), ProblemKind::kSkipped, kMsgTooDeep, false);
      }
    }
    if (!workers_.empty() && stack_.size() > first_child) {
      {
        std::lock_guard lk(pool_mu_);
        for (size_t i = first_child; i < stack_.size(); ++i) queue_.push_back(stack_[i].job);
      }
      pool_cv_.notify_all();
    }
    return true;
  }

  const Context& ctx_;
  fsx::FS& fs_;
  const std::string& root_;
  int max_depth_;
  int64_t max_files_;
  int workers_wanted_;
  std::unordered_set<std::string> excluded_;
  std::vector<Pending> stack_;
  int64_t count_ = 0;
  LocalSnapshot snap_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  bool stop_ = false;                          // guarded by pool_mu_
  std::vector<std::shared_ptr<Job>> queue_;    // guarded by pool_mu_; nearest last
  std::vector<std::jthread> workers_;          // last: joined before the rest goes
};

int ScanOptions::DefaultScanWorkers() {
  // A few helpers keep the disk busy; a single core gains nothing from them.
  unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 0 : static_cast<int>(std::min(4u, cores));
}

Result<LocalSnapshot> Scan(const Context& ctx, fsx::FS& fs, const std::string& root,
                           const ScanOptions& opts) {
  return Scanner(ctx, fs, root, opts).Run();
}

Result<std::optional<LocalNode>> StatNode(fsx::FS& fs, const std::string& root,
                                          std::string_view p) {
  return StatNodeAt(fs, fsx::AbsOf(root, p), p);
}

Result<std::optional<LocalNode>> StatNodeAt(fsx::FS& fs, const std::string& abs,
                                            std::string_view p) {
  Result<fsx::FileInfo> info = fs.Lstat(abs);
  if (!info.ok()) {
    if (fsx::IsNotExist(info.error())) return std::optional<LocalNode>();
    return info.error();
  }
  if ((info->mode & fsx::kModeSymlink) != 0 || fsx::IsSpecial(*info)) {
    return std::optional<LocalNode>();
  }
  return std::optional<LocalNode>(nodeOf(std::string(p), *info, fs.Identity(abs, *info)));
}

std::string readDirMessage(const Error& err) {
  if (fsx::IsPermission(err)) return "Pellix Files does not have permission to read this folder.";
  return "Could not read this folder: " + status::plainErr(err) + ".";
}

}  // namespace pellix::plan
