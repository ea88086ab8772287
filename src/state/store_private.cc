#include "state/store_private.h"

#include "fsx/private_file.h"

namespace pellix::state::detail {

Error EnsureDatabaseFolder(const std::string& folder) {
  // The warning about a folder that is a shortcut is the engine's to show
  // (it checks the settings folder itself at start); the store only needs
  // the folder to be there and usable.
  auto warning = fsx::EnsurePrivateDir(folder);
  if (!warning.ok()) return warning.error();
  return Error();
}

void SecureDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // A missing companion is no error; any other failure leaves the file as
    // it is, inside the private folder.
    Error ignored = fsx::SecureFile(path + suffix, 0600);
    (void)ignored;
  }
}

}  // namespace pellix::state::detail
