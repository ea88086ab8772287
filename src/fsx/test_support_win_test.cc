/*
 * Gives the tests temporary folders, environment changes, a Wine check and a way to run one test
 * in a fresh process on Windows. Paths and names are UTF-8 strings here and are converted at the
 * edge of each wide system call. RunSelf relies on SetEnv, because the child inherits this
 * process's environment.
 */
#include <windows.h>

#include <string>

#include "base/crypto.h"
#include "fsx/fs.h"
#include "fsx/test_support_test.h"
#include "fsx/wide_win.h"

namespace pellix::fsx::testing {

std::string NativeRoot() { return "C:\\"; }

std::string MakeTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = Narrow(std::wstring_view(buf, n));
  std::string dir = JoinPath(base, "fsx-test-" + HexEncode(RandomString(8).value()));
  (void)RealFs().MkdirAll(dir, 0700);
  return dir;
}

bool OnWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not, so finding it is the test.
  return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

// scripts/wine-run points Wine's trash at a private folder; on Windows the
// Recycle Bin is the user's own.
std::string PrivateDataHome() { return std::string(); }

void SetEnv(const std::string& name, const std::string& value) {
  std::wstring n = Widen(name);
  // A null value deletes the variable, where an empty string would not.
  SetEnvironmentVariableW(n.c_str(), value.empty() ? nullptr : Widen(value).c_str());
  _putenv_s(name.c_str(), value.c_str());  // keep the C runtime's copy in step
}

int RunSelf(const std::string& gtest_filter, const std::string& env_name, const std::string& env_value) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (n == 0) return -1;
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=" + Widen(gtest_filter);
  // Set just before the child starts and cleared right after, since the null environment argument
  // below means a copy of this process's own.
  SetEnv(env_name, env_value);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnv(env_name, "");
  if (!ok) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

}  // namespace pellix::fsx::testing
