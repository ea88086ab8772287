// Internal pieces shared by the Windows files of this layer.
#ifndef PELLIX_FSX_REAL_FS_WIN_H_
#define PELLIX_FSX_REAL_FS_WIN_H_

#include <windows.h>

#include <string>

#include "base/error.h"
#include "fsx/fs.h"

namespace pellix::fsx::detail {

// Status of the item itself (no link or reparse point followed).
Result<FileInfo> lstatWin(const std::string& path);
// The identity through CreateFileW + GetFileInformationByHandle; zero on
// any failure.
FileID identityWin(const std::string& path);
// MoveFileExW with no flags: never replaces, never copies across volumes.
Error renameNoReplaceWin(const std::string& from, const std::string& to);
// The Recycle Bin (trash_win.cc).
Error trashWin(const std::string& path);

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_REAL_FS_WIN_H_
