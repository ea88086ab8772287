// Platform pieces the portable parts of this layer build on; each platform
// file (real_fs_posix.cc, real_fs_win.cc) provides them. Internal.
#ifndef PELLIX_FSX_PLATFORM_H_
#define PELLIX_FSX_PLATFORM_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "fsx/fs.h"

namespace pellix::fsx::detail {

// Status of what the path leads to, following links and reparse points.
Result<FileInfo> statFollow(const std::string& path);
// Makes a folder's entries durable after a rename inside it (POSIX fsync of
// the folder); nothing on Windows, where the rename itself is durable.
Error syncDir(const std::string& path);
// Opens for appending only, creating the file when missing; see OpenAppend.
Result<std::unique_ptr<File>> openAppend(const std::string& path, FileMode bits);

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_PLATFORM_H_
