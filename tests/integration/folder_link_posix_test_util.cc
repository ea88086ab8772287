/*
 * Makes folder links through a single symlink call.
 */
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "folder_link_test_util.h"

namespace pellix::engine::testing {

Error MakeFolderLink(const std::string& link, const std::string& target) {
  // A missing target still succeeds, leaving a dangling link; an existing `link` fails with
  // EEXIST.
  if (::symlink(target.c_str(), link.c_str()) != 0) return ErrnoError("symlink", errno);
  return Error();
}

}  // namespace pellix::engine::testing
