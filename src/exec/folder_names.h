// FolderNames: the names on disk of the items a run works on, as the plan
// found them, kept up to date as the run moves and removes items. A name
// the run does not know otherwise is its NFC form, which is what a new item
// is given.
//
// Thread-safe. The FS must outlive it.
#ifndef PELLIX_EXEC_FOLDER_NAMES_H_
#define PELLIX_EXEC_FOLDER_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fsx/fs.h"
#include "plan/scan.h"

namespace pellix::exec {

class FolderNames {
 public:
  // `root`: the absolute path of the sync folder.
  FolderNames(fsx::FS* fs, std::string root) : fs_(fs), root_(std::move(root)) {}
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  // Starts a run with the plan's names.
  void Reset(plan::LocalNames names);
  // The sync path's relative path on disk (LocalNames::OnDisk).
  std::string OnDisk(std::string_view path) const;
  // The absolute path of the item at a sync path, through its names on
  // disk (and those of the folders above it).
  std::string Abs(std::string_view path) const;
  // The absolute path a rename gives an item moved to path: the folders
  // above it by their names on disk, its own name as path holds it.
  std::string AbsNew(std::string_view path) const;
  // StatNode of the item at a sync path, reached through its names on disk.
  pellix::Result<std::optional<plan::LocalNode>> Stat(std::string_view path) const;
  // After the run renamed the item at from to to (which gives it to's
  // name), or removed it from its place: its names on disk follow.
  void Moved(std::string_view from, std::string_view to);
  void Gone(std::string_view path);

 private:
  fsx::FS* const fs_;
  const std::string root_;
  mutable Mutex mu_;
  plan::LocalNames names_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_FOLDER_NAMES_H_
