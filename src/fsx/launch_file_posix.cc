#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fsx/launch_file_internal.h"

namespace pellix::fsx::detail {
namespace {

// An absolute folder that exists; "" otherwise.
std::string usable(const char* v) {
  if (v == nullptr || v[0] != '/') return "";
  struct stat st{};
  if (::stat(v, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return v;
}

}  // namespace

Result<std::string> launchBaseFolder() {
  // The runtime folder is the user's own (0700); a shared temporary folder
  // is fine too, as the folder made in it is 0700 and created exclusively.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string d = usable(std::getenv(name));
    if (!d.empty()) return d;
  }
  return std::string("/tmp");
}

}  // namespace pellix::fsx::detail
