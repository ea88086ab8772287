#include <windows.h>

#include <string>

#include "base/os_error.h"
#include "fsx/fs.h"
#include "fsx/test_support_test_util.h"
#include "fsx/wide_win.h"
#include "testsupport/scoped_env.h"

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

int RunSelf(const std::string& gtest_filter, const std::string& env_name, const std::string& env_value) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (n == 0) return -1;
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=" + Widen(gtest_filter);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  {
    // The child inherits the variable; this process has it only meanwhile.
    testsupport::ScopedEnv child_env(env_name, env_value);
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  if (!ok) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

}  // namespace pellix::fsx::testing
