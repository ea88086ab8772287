#include <windows.h>

namespace pellix::engine {

// Wine keeps a deleted folder's change watch alive and silent, where
// Windows ends its request.
bool watchTestOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pellix::engine
