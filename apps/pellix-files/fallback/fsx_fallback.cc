// Stands in for the per-user folder lookup in a tree whose file system
// library is not part of the build: the settings folder must then be given.
#include "fsx/user_dirs.h"

namespace pellix::fsx {

Result<std::string> ConfigDir() {
  return Error::New("the per-user folders are not known to this build; give --config-dir");
}

}  // namespace pellix::fsx
