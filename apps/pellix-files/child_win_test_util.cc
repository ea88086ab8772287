#include <windows.h>

#include "base/win/wide.h"
#include "child_test_util.h"

namespace pellix::cli::testing {

const char* const kSystemWord = "windows";

// The build records where the program was linked; beside the test program is
// where it is found both under Wine and on a Windows machine.
std::string CliProgram() {
  std::string built = PELLIX_FILES_EXE;
  std::string name = built.substr(built.find_last_of("/\\") + 1);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string dir = win::Narrow(std::wstring(self, n));
  dir = dir.substr(0, dir.find_last_of("/\\") + 1);
  return dir + name;
}

}  // namespace pellix::cli::testing
