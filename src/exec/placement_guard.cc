#include "exec/placement_guard.h"

#include <algorithm>
#include <set>

#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "fsx/unique_sibling.h"
#include "pathx/names.h"
#include "pathx/path.h"

namespace pellix::exec {

// The plan names the folders above an item as the scan saw them. One that
// is missing now while its parent holds the same name in other letter case
// was renamed here since (the pass takes a while): making it again would
// give a disk that tells case apart two folders that are one item to the
// engine. The item waits for the next pass, which sees the new name. One
// look when the folder is there, which it nearly always is.
Error PlacementGuard::ParentsNotRespelled(std::string_view path) {
  const std::string dir(pathx::Parent(path));
  if (dir.empty() || fs_->Lstat(names_.Abs(dir)).ok()) return Error();
  std::string have;
  for (size_t start = 0; start < dir.size();) {
    size_t slash = dir.find('/', start);
    std::string_view comp =
        std::string_view(dir).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? dir.size() : slash + 1;
    std::string next = have.empty() ? std::string(comp) : have + "/" + std::string(comp);
    auto info = fs_->Lstat(names_.Abs(next));
    if (info.ok()) {
      have = std::move(next);
      continue;
    }
    if (!fsx::IsNotExist(info.error())) return info.error();
    // Everything below the first missing folder is made anew.
    auto list = fs_->ReadDir(names_.Abs(have));
    if (!list.ok()) return Error();  // making the folder reports it
    const std::string want = pathx::FoldName(comp);
    for (const fsx::DirEntry& e : *list) {
      if (pathx::FoldName(e.name) == want) return Error::From(kErrSkipped);
    }
    return Error();
  }
  return Error();
}

// On a disk that tells letter case apart, the user may make "Report.txt"
// while this run downloads "report.txt" into the same folder; both would
// then stand there, one item to the engine and never synced. Looking costs
// a listing of the folder, so it is made only when the folder's time shows
// that something other than this run changed it since the last look (one
// status call otherwise). Disks that do not tell case apart refuse a name
// differing only in case themselves, but no disk normalises names: "Café"
// written decomposed (NFD) by the user beside the composed one this run
// places is a twin on every disk, and possible only for a name with a
// letter outside ASCII.
bool PlacementGuard::twinsPossible(std::string_view path) const {
  if (fs_->OS() != pathx::OS::kWindows) return true;
  const std::string name = pathx::Base(path);
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Error PlacementGuard::noCaseTwin(std::string_view path, std::string_view from) {
  if (!twinsPossible(path)) return Error();
  // Where the disk refuses other letter case, only another normalization
  // stands beside the name.
  const bool case_refused = fs_->OS() == pathx::OS::kWindows;
  const std::string dir = fsx::ParentDir(names_.Abs(path));
  auto info = fs_->Lstat(dir);
  if (!info.ok() || !info->is_dir) return Error();  // placing the item reports it
  const int64_t mtime = info->MtimeNano();
  const std::string name(pathx::Base(path));
  const std::string want = pathx::FoldName(name);
  const bool from_here = !from.empty() && pathx::Parent(from) == pathx::Parent(path);
  // The moved item as the folder lists it: by its name on disk.
  const std::string from_name = from_here ? pathx::Base(names_.OnDisk(from)) : std::string();
  auto twin = [&](const KnownDir& d) {
    auto it = d.names.find(want);
    if (it == d.names.end()) return false;
    const bool composed = pathx::NFC(name) == name;
    for (const std::string& n : it->second) {
      if (n == name || (from_here && n == from_name)) continue;
      if (case_refused && (pathx::NFC(n) == n) == composed) continue;
      return true;
    }
    return false;
  };
  if (auto it = known_dirs_.find(dir); it != known_dirs_.end() && it->second.mtime == mtime) {
    return twin(it->second) ? Error::From(kErrSkipped) : Error();
  }
  auto list = fs_->ReadDir(dir);
  if (!list.ok()) return Error();
  KnownDir d;
  d.mtime = mtime;
  for (const fsx::DirEntry& e : *list) d.names[pathx::FoldName(e.name)].push_back(e.name);
  const bool found = twin(d);
  known_dirs_[dir] = std::move(d);
  return found ? Error::From(kErrSkipped) : Error();
}

void PlacementGuard::notePlaced(std::string_view path, std::string_view from) {
  if (!twinsPossible(path)) return;
  const std::string dir = fsx::ParentDir(names_.Abs(path));
  auto info = fs_->Lstat(dir);
  if (!info.ok()) return;
  // Only a folder listed before: its time now includes this placement, and
  // its names this one.
  auto it = known_dirs_.find(dir);
  if (it == known_dirs_.end()) return;
  const std::string name(pathx::Base(path));
  std::vector<std::string>& same = it->second.names[pathx::FoldName(name)];
  if (std::find(same.begin(), same.end(), name) == same.end()) same.push_back(name);
  if (!from.empty() && pathx::Parent(from) == pathx::Parent(path)) {
    const std::string old = pathx::Base(names_.OnDisk(from));
    auto at = it->second.names.find(pathx::FoldName(old));
    if (at != it->second.names.end()) std::erase(at->second, old);
  }
  it->second.mtime = info->MtimeNano();
}

Error PlacementGuard::PlaceNew(std::string_view path, std::string_view from,
                                const std::function<Error()>& put) {
  if (!twinsPossible(path)) return put();
  MutexLock g(mu_);
  PELLIX_RETURN_IF_ERROR(noCaseTwin(path, from));
  Error err = put();
  if (err.ok()) notePlaced(path, from);
  return err;
}

// A disk that tells letter case apart holds a name that differs from a
// sibling only in case as another item, but to the engine the two are one
// item, and the scan syncs only one of them: a kept copy's name must be free
// in every case. On a disk that does not, the listing finds nothing the
// look at each name would not; copies are rare, so it costs little.
pellix::Result<std::string> PlacementGuard::FreeSibling(const std::string& dir, const std::string& name) {
  std::set<std::string> taken;
  if (auto list = fs_->ReadDir(dir); list.ok()) {
    for (const fsx::DirEntry& e : *list) taken.insert(pathx::FoldName(e.name));
  }
  return fsx::UniqueSibling(*fs_, dir, name, &taken);
}

}  // namespace pellix::exec
