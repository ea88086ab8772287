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

}  // namespace pellix::cli
