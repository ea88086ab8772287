/*
 * Reads and changes environment variables through the C library's calls.
 */
#include <cstdlib>

#include "testsupport/scoped_env.h"

namespace pellix::testsupport {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate v.
  return std::string(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace pellix::testsupport
