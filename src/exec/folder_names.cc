/*
 * Turns sync paths into disk paths through a name table guarded by one mutex. The lock covers only
 * the table access, so the disk work in Stat runs without it.
 */
#include "exec/folder_names.h"

#include <utility>

#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::exec {

void FolderNames::Reset(plan::LocalNames names) {
  MutexLock g(mu_);
  names_ = std::move(names);
}

std::string FolderNames::OnDisk(std::string_view path) const {
  MutexLock g(mu_);
  return names_.OnDisk(path);
}

std::string FolderNames::Abs(std::string_view path) const {
  return fsx::AbsOf(root_, OnDisk(path));
}

std::string FolderNames::AbsNew(std::string_view path) const {
  pathx::ParentBase pb = pathx::Split(path);
  if (pb.parent.empty()) return fsx::AbsOf(root_, pb.base);
  // Only the parent is looked up: for "a/b.txt" the table is asked about "a", and "b.txt" is
  // appended unchanged.
  return fsx::AbsOf(root_, OnDisk(pb.parent) + "/" + pb.base);
}

pellix::Result<std::optional<plan::LocalNode>> FolderNames::Stat(std::string_view path) const {
  return plan::StatNodeAt(*fs_, Abs(path), path);
}

void FolderNames::Moved(std::string_view from, std::string_view to) {
  MutexLock g(mu_);
  names_.Moved(from, to);
}

void FolderNames::Gone(std::string_view path) {
  MutexLock g(mu_);
  names_.Gone(path);
}

}  // namespace pellix::exec
