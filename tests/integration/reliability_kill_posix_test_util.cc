// The kill loop on POSIX systems.
#include "reliability_kill_test_util.h"

namespace pellix::reliability {

std::string FilesProgram() { return PELLIX_FILES_EXE; }

// A private trash (the XDG one below the test's folder) and a home that is
// the test's own.
std::vector<std::string> SystemEnv(const std::string& dir) {
  return {"XDG_DATA_HOME=" + dir + "/xdg", "HOME=" + dir};
}

std::vector<std::string> TrashFolders(const std::string& dir) { return {dir + "/xdg"}; }

uint64_t DefaultCycles() { return 100; }

std::chrono::milliseconds StartWindow() { return std::chrono::milliseconds(700); }

std::chrono::milliseconds PassWindow() { return std::chrono::milliseconds(60); }

}  // namespace pellix::reliability
