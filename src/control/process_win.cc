#include <windows.h>

#include "control/control_internal.h"

namespace pellix::control::detail {

int64_t currentPid() { return static_cast<int64_t>(::GetCurrentProcessId()); }

bool processExists(int64_t pid) {
  if (pid < 1 || pid > 0xFFFFFFFFLL) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // A process that has ended can still be opened while someone holds a
  // handle to it.
  DWORD code = 0;
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

Error checkOwnerOnly(const std::string&) { return Error(); }

}  // namespace pellix::control::detail
