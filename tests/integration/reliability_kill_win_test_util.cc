// Windows processes for the kill loop: CreateProcessW, TerminateProcess on
// the handle it gave, WaitForSingleObject.
#include <windows.h>

#include <cstdlib>

#include "base/win/command_line.h"
#include "base/win/wide.h"
#include "reliability_kill_test_util.h"
#include "testsupport/wine.h"

namespace pellix::reliability {
namespace {

std::wstring envBlock(const std::vector<std::string>& env) {
  std::wstring block;
  if (LPWCH strings = GetEnvironmentStringsW()) {
    for (LPWCH p = strings; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      bool ours = CompareStringOrdinal(kv.substr(0, 7).c_str(), -1, L"PELLIX_", -1, TRUE) ==
                  CSTR_EQUAL;
      if (!ours) block += kv + L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const std::string& e : env) block += win::Widen(e) + L'\0';
  block += L'\0';
  return block;
}

class winChild final : public Child {
 public:
  explicit winChild(HANDLE process) : process_(process) {}
  ~winChild() override {
    Kill();
    CloseHandle(process_);
  }
  void Kill() override {
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(process_, kKilled);
    // The handle is signalled once the process is gone and its handles (the
    // instance lock, the state database) are closed.
    WaitForSingleObject(process_, 30000);
  }
  int Wait(std::chrono::milliseconds limit) override {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code == kKilled ? -1 : static_cast<int>(code);
  }

 private:
  static constexpr UINT kKilled = 0xDEAD;
  HANDLE process_;
};

}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::string& out) {
  std::wstring cmd;
  for (const std::string& a : args) {
    if (!cmd.empty()) cmd += L' ';
    win::AppendQuotedArg(cmd, win::Widen(a));
  }
  std::wstring block = envBlock(env);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW(win::Widen(out).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = file;
  si.hStdError = file;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessW(win::Widen(args[0]).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                           &si, &pi);
  CloseHandle(file);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return std::make_unique<winChild>(pi.hProcess);
}

// Beside the test program, where a copied test folder keeps it; else where
// the build put it, which Wine reaches through its Z: drive.
std::string FilesProgram() {
  std::string built = PELLIX_FILES_EXE;
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string dir = win::Narrow(std::wstring(self, n));
  std::string beside = dir.substr(0, dir.find_last_of("/\\") + 1) +
                       built.substr(built.find_last_of("/\\") + 1);
  if (GetFileAttributesW(win::Widen(beside).c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
  if (!built.empty() && built[0] == '/') built = "Z:" + built;
  for (char& c : built) {
    if (c == '/') c = '\\';
  }
  return built;
}

std::vector<std::string> SystemEnv(const std::string&) { return {}; }

// Wine's Recycle Bin is the Linux trash of the XDG_DATA_HOME that the Wine
// run started with (the test script gives the run one of its own), seen
// through the Z: drive. It is the same for every program of the run: a
// daemon's environment cannot move it, since Wine's shell looks at the Linux
// environment its processes inherit, not the Windows one. Windows keeps the
// Recycle Bin in $Recycle.Bin at the top of the drive.
std::vector<std::string> TrashFolders(const std::string& dir) {
  if (testsupport::OnWine()) {
    std::string xdg;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      xdg = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
      xdg = std::string(h) + "/.local/share";
    }
    if (xdg.empty() || xdg[0] != '/') return {};
    return {"Z:" + xdg + "/Trash/files"};
  }
  return {dir.substr(0, 2) + "\\$Recycle.Bin"};
}

uint64_t DefaultCycles() { return 20; }

std::chrono::milliseconds StartWindow() { return std::chrono::milliseconds(1500); }

std::chrono::milliseconds PassWindow() { return std::chrono::milliseconds(500); }

}  // namespace pellix::reliability
