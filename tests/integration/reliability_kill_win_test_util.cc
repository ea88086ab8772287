// The kill loop on Windows.
#include <windows.h>

#include <cstdlib>

#include "base/win/wide.h"
#include "reliability_kill_test_util.h"
#include "testsupport/wine.h"

namespace pellix::reliability {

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
