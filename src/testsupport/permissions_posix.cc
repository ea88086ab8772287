/*
 * Opens a folder to all users by setting its mode with chmod, which the umask does not affect.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"
#include "testsupport/permissions.h"

namespace pellix::testsupport {

Error LetEveryoneWrite(const std::string& folder) {
  if (::chmod(folder.c_str(), 0777) != 0) {
    return Error::Wrap(ErrnoError(errno), "chmod " + folder);
  }
  return Error();
}

}  // namespace pellix::testsupport
