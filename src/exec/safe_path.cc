// Safe paths: before any local write, nothing in the way may be a link, so
// that a shortcut inside the sync folder can never redirect a write
// elsewhere; and before any local change to an existing item, it must still
// be the item the plan saw.
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "pathx/path.h"

namespace pellix::exec {
namespace {

constexpr char kRootNotSafe[] =
    "the Pellix Files folder is a shortcut or is not a folder, so nothing was written";
constexpr char kLinkInWay[] =
    "a shortcut or symbolic link is in the way of this path, so nothing was written (a shortcut "
    "inside the Pellix Files folder is never followed)";
constexpr char kNotFolderInWay[] =
    "something that is not a folder is in the way of this path, so nothing was written";
constexpr char kNotOrdinary[] = "this is not an ordinary file, so it was left alone";

bool isLink(const fsx::FileInfo& info) {
  return (info.mode & fsx::kModeSymlink) != 0 || fsx::IsReparsePoint(info);
}

}  // namespace

Error SafeUnder(fsx::FS& fs, const std::string& root, std::string_view path, bool all_folders,
                std::string_view on_disk) {
  auto root_info = fs.Lstat(root);
  if (!root_info.ok()) return root_info.error();
  if (isLink(*root_info) || !root_info->is_dir) {
    return pathNotSafe("", kRootNotSafe, NotSafeReason::kRoot);
  }
  // Walked by the names on disk; problems name the sync path.
  const std::string_view raw = on_disk.empty() ? path : on_disk;
  std::string local = root;
  std::string display;
  size_t start = 0, raw_start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view comp = path.substr(start, last ? std::string_view::npos : slash - start);
    start = last ? path.size() : slash + 1;
    size_t raw_slash = raw.find('/', raw_start);
    std::string_view raw_comp = raw.substr(
        raw_start, raw_slash == std::string::npos ? std::string::npos : raw_slash - raw_start);
    raw_start = raw_slash == std::string::npos ? raw.size() : raw_slash + 1;
    local = fsx::JoinPath(local, raw_comp);
    display = display.empty() ? pathx::NFC(comp) : display + "/" + pathx::NFC(comp);
    auto info = fs.Lstat(local);
    if (!info.ok()) {
      if (fsx::IsNotExist(info.error())) return Error();
      return info.error();
    }
    if (isLink(*info)) return pathNotSafe(display, kLinkInWay, NotSafeReason::kLink);
    if (!last || all_folders) {
      if (!info->is_dir) return pathNotSafe(display, kNotFolderInWay, NotSafeReason::kNotFolder);
    } else if (fsx::IsSpecial(*info)) {
      return pathNotSafe(display, kNotOrdinary, NotSafeReason::kNotOrdinary);
    }
  }
  return Error();
}

Error Executor::Impl::safeUnder(std::string_view path, bool all_folders) {
  return SafeUnder(*s_.fs, s_.root, path, all_folders, names_.OnDisk(path));
}

Error Executor::Impl::safeLeaf(std::string_view path) {
  return safeUnder(std::string(pathx::Parent(path)), true);
}

Error Executor::Impl::safeAbsDir(const std::string& dir) {
  std::string root = s_.root;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (dir == root) return safeUnder("", true);
  if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0 ||
      (dir[root.size()] != '/' && dir[root.size()] != '\\')) {
    return pathNotSafe("", kRootNotSafe, NotSafeReason::kRoot);
  }
  std::string rel = dir.substr(root.size() + 1);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return safeUnder(rel, true);
}

void Executor::Impl::changedProblem(std::string_view path) {
  addProblem(plan::Problem{std::string(path), plan::ProblemKind::kSkipped,
                           "This item changed on this computer after it was looked at, so it was "
                           "left alone for now. Will try again.",
                           true});
}

Error Executor::Impl::checkSame(std::string_view path, bool is_dir, int64_t size,
                                int64_t mtime_nano, const fsx::FileID& ident) {
  auto node = names_.Stat(path);
  if (!node.ok()) return node.error();
  if (!node->has_value()) return Error::From(kErrSkipped);
  const plan::LocalNode& n = **node;
  bool same = n.is_dir == is_dir;
  if (same && !is_dir) same = n.size == size && n.mtime_nano == mtime_nano;
  // Identity tells a file replaced by another of the same size and time. A
  // folder is checked for its kind only: one removed and made again under
  // its name holds what the user keeps there, and moving it loses nothing
  // (what it holds is compared item by item where that matters).
  if (same && !is_dir && ident.Valid() && n.ident.Valid() && !ident.Equal(n.ident)) same = false;
  if (same) return Error();
  changedProblem(path);
  return Error::From(kErrSkipped);
}

}  // namespace pellix::exec
