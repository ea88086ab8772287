#include <windows.h>

namespace pellix::api {

// Wine's WinHTTP does not let a handle closed from another thread end a
// blocked call, which real Windows does.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pellix::api
