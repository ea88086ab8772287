/*
 * Answers for the Windows build; version_posix.cc defines the same functions, so link only one.
 */
#include "version/version.h"

namespace pellix::version {

std::string System() { return "windows"; }
std::string OSName() { return "Windows"; }
std::string Toolchain() { return std::string("gcc ") + __VERSION__ + " (mingw-w64)"; }

}  // namespace pellix::version
