/*
 * Implements the console's system access for POSIX, where arguments and environment values are
 * passed on byte for byte.
 */
#include <cstdlib>

#include "platform.h"

namespace pellix::cli {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void prepareConsole() {}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own record, not a buffer shared between threads.
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace pellix::cli
