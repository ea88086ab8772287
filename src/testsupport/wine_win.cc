/*
 * Tells Wine from Windows by the wine_get_version export, which Wine adds to its ntdll.dll.
 */
#include <windows.h>

#include "testsupport/wine.h"

namespace pellix::testsupport {

bool OnWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt != nullptr && GetProcAddress(nt, "wine_get_version") != nullptr;
}

}  // namespace pellix::testsupport
