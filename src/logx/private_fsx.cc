// Private-folder protection through the file system layer, so the log
// follows the same rules as every other private file of the program.
#include "fsx/private_file.h"
#include "logx/log_file.h"

namespace pellix::logx::detail {

Error ensurePrivateDir(const std::string& folder) {
  // A folder that is a shortcut to a real folder is used; its warning is for
  // the engine's settings check to show, not for the log to stop on.
  Result<std::string> warning = fsx::EnsurePrivateDir(folder);
  if (!warning.ok()) return warning.error();
  return Error();
}

Error securePrivateFile(const std::string& path) { return fsx::SecureFile(path, 0600); }

}  // namespace pellix::logx::detail
