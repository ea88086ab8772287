#include "version/version.h"

namespace pellix::version {

std::string System() { return "linux"; }
std::string Toolchain() { return std::string("gcc ") + __VERSION__; }

}  // namespace pellix::version
