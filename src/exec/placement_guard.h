// PlacementGuard: keeps a run from placing an item beside a twin of its
// name. To the engine two names that differ only in letter case (on a disk
// that tells case apart) or only in Unicode normalization (on every disk)
// are one item, so a new item must not take a name whose twin the user
// made during the pass, a folder renamed in letter case since the scan is
// not made again under its old spelling, and a kept copy's name is free in
// every case.
//
// Thread-safe: placements go one at a time, so that this run's own
// placements never hide another's change of a folder's time. The FS and the
// names must outlive the guard.
#ifndef PELLIX_EXEC_PLACEMENT_GUARD_H_
#define PELLIX_EXEC_PLACEMENT_GUARD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "exec/folder_names.h"
#include "fsx/fs.h"

namespace pellix::exec {

class PlacementGuard {
 public:
  PlacementGuard(fsx::FS* fs, const FolderNames& names) : fs_(fs), names_(names) {}
  PlacementGuard(const PlacementGuard&) = delete;
  PlacementGuard& operator=(const PlacementGuard&) = delete;

  // Before the folders above path are made: kErrSkipped when one of them is
  // missing while its parent holds a name that differs from it only in
  // letter case.
  Error ParentsNotRespelled(std::string_view path);
  // Runs `put`, which places a new item at `path` (moved from `from`, if
  // so), unless a sibling whose name the disk lets stand beside it though
  // it has its key has appeared since the scan: then kErrSkipped, and the
  // two never stand side by side as one item to the engine. Where no twin
  // is possible, just `put`.
  Error PlaceNew(std::string_view path, std::string_view from, const std::function<Error()>& put);
  // A free name for a kept copy in the local folder dir, starting from name
  // (fsx::UniqueSibling), free also in letter case.
  pellix::Result<std::string> FreeSibling(const std::string& dir, const std::string& name);

 private:
  // Whether the disk would let a twin of path's name stand beside it.
  bool twinsPossible(std::string_view path) const;
  Error noCaseTwin(std::string_view path, std::string_view from) PELLIX_REQUIRES(mu_);
  // After the run put an item at `path` (moved from `from`, if so): the
  // folder's new time and names.
  void notePlaced(std::string_view path, std::string_view from) PELLIX_REQUIRES(mu_);

  fsx::FS* const fs_;
  const FolderNames& names_;
  // Held across a whole placement, the look before it and the record after.
  Mutex mu_;
  // The names in local folders (absolute) as this run last listed them,
  // with its own placements added, and the folder's modification time
  // then: an unchanged time means nobody else has changed a name since.
  struct KnownDir {
    int64_t mtime = 0;
    std::unordered_map<std::string, std::vector<std::string>> names;  // key -> names
  };
  std::unordered_map<std::string, KnownDir> known_dirs_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_PLACEMENT_GUARD_H_
