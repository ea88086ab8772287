#include <windows.h>

#include <string>

#include "base/os_error.h"
#include "fsx/fs.h"
#include "fsx/test_support_test_util.h"
#include "fsx/wide_win.h"

namespace pellix::fsx::testing {

std::string NativeRoot() { return "C:\\"; }

// scripts/wine-run points Wine's trash at a private folder; on Windows the
// Recycle Bin is the user's own.
std::string PrivateDataHome() { return std::string(); }

Error MakeSymlink(const std::string& target, const std::string& path) {
  Result<FileInfo> t = RealFs().Lstat(target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (t.ok() && t->is_dir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(Widen(path).c_str(), Widen(target).c_str(), flags)) {
    return Win32Error("symlink " + path, GetLastError());
  }
  return Error();
}

bool CanMakeSymlinks(const std::string& folder) {
  std::string probe = JoinPath(folder, "link-probe");
  if (!MakeSymlink(folder, probe).ok()) return false;
  (void)RealFs().Remove(probe);
  return true;
}

}  // namespace pellix::fsx::testing
