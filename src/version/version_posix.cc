/*
 * Answers for the Linux build; version_win.cc defines the same functions, so link only one.
 */
#include "version/version.h"

namespace pellix::version {

std::string System() { return "linux"; }
std::string OSName() { return "Linux"; }
std::string Toolchain() { return std::string("gcc ") + __VERSION__; }

}  // namespace pellix::version
