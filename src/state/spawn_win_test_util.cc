// Child processes for the store's tests, Windows half.
#include <windows.h>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "state/store_test_util.h"

namespace pellix::state::testing {

// Here reaped means that the end was seen or forced. The process handle stays open until the
// destructor closes it.
struct Child::Handle {
  HANDLE process = nullptr;
  bool reaped = false;
};

Child::Child(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

Child::~Child() {
  // Must come before CloseHandle, since Kill still needs the handle.
  if (!h_->reaped) Kill();
  if (h_->process) ::CloseHandle(h_->process);
}

Result<std::unique_ptr<Child>> Child::Start(const std::string& mode,
                                            const std::string& argument) {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (n == 0) return Win32Error("GetModuleFileNameW", ::GetLastError());
  std::wstring name = win::Widen(kChildVariable);
  std::wstring value = win::Widen(mode + "|" + argument);
  // The child inherits this process's environment; the variable is set only
  // for the moment of the start.
  ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  // The quotes keep a path with spaces together as one argument. The text sits in a writable
  // string because CreateProcessW may modify its command line.
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  BOOL ok = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi);
  // Saved at once, because the next system call may overwrite it. The variable is then removed
  // before the result is checked, so a failed start does not leave it set.
  DWORD err = ::GetLastError();
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
  if (!ok) return Win32Error("CreateProcessW", err);
  ::CloseHandle(pi.hThread);
  auto h = std::make_unique<Handle>();
  h->process = pi.hProcess;
  return std::unique_ptr<Child>(new Child(std::move(h)));
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (h_->reaped) return -1;
  // A timeout leaves reaped unset, so Wait can be called again and the destructor still ends the
  // child.
  if (::WaitForSingleObject(h_->process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  h_->reaped = true;
  DWORD code = 0;
  if (!::GetExitCodeProcess(h_->process, &code)) return -1;
  return static_cast<int>(code);
}

// TerminateProcess only requests the end, so Kill also waits for it. A Wait after this returns -1,
// not the exit code given here.
void Child::Kill() {
  if (h_->reaped) return;
  ::TerminateProcess(h_->process, 99);
  ::WaitForSingleObject(h_->process, INFINITE);
  h_->reaped = true;
}

}  // namespace pellix::state::testing
