// Internal pieces shared by the POSIX files of this layer.
#ifndef PELLIX_FSX_REAL_FS_POSIX_H_
#define PELLIX_FSX_REAL_FS_POSIX_H_

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "fsx/fs.h"

namespace pellix::fsx::detail {

FileInfo infoFromStat(const std::string& path, const struct stat& st);
Result<struct stat> lstatRaw(const std::string& path);
// rename(2) that never replaces the target (see RealFs::RenameNoReplace).
Error renameNoReplace(const std::string& from, const std::string& to);
// What renameNoReplace does on file systems that refuse RENAME_NOREPLACE.
Error renameNoReplaceFallback(const std::string& from, const std::string& to);
// The freedesktop.org trash (trash_posix.cc).
Error trash(const std::string& path);

// Where trash() may put an item; tests point these at folders they control.
struct TrashPlaces {
  // The home trash ($XDG_DATA_HOME/Trash); "" for none.
  std::string home_trash;
  // The top folder of the item's volume, whose ".Trash/$uid" or
  // ".Trash-$uid" may take it; "" to find the mount point.
  std::string topdir;
  // Skip the volume's trash folders altogether.
  bool no_topdir = false;
};
Error trashWith(const std::string& path, const TrashPlaces& places);
// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash; "" when neither is known.
std::string homeTrashDir();

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_REAL_FS_POSIX_H_
