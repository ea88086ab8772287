// Native path text in both platforms' forms, as pure functions, so every
// build tests the Windows rules too. fs.h's JoinPath, ParentDir and BaseName
// pick this platform's form. Internal.
#ifndef PELLIX_FSX_NATIVE_PATH_H_
#define PELLIX_FSX_NATIVE_PATH_H_

#include <string>
#include <string_view>

namespace pellix::fsx::detail {

enum class PathStyle { kPosix, kWindows };

// This build's style (real_fs_posix.cc / real_fs_win.cc).
PathStyle nativeStyle();

bool isSeparator(char c, PathStyle style);
// Length of the Windows volume prefix: "C:" (2), "\\server\share" (its
// length), "\\?\C:" and other extended forms (through the drive or
// server\share); 0 for POSIX style or a path without one.
size_t volumeNameLength(std::string_view path, PathStyle style);
std::string joinPath(std::string_view dir, std::string_view name, PathStyle style);
std::string parentDir(std::string_view path, PathStyle style);
std::string baseName(std::string_view path, PathStyle style);
// Lexical clean, as Go's filepath.Clean: one separator between components
// (a backslash on Windows), "." dropped, ".." removes the one before it and
// stops at the root; an empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style);
// Whether the path stands on its own, without a working folder or a
// current drive: "/..." on POSIX; "C:\...", "\\server\share..." or an
// extended form on Windows, where "\a" and "C:a" still depend on the
// current drive and its folder.
bool isFullPath(std::string_view path, PathStyle style);
// A full folder path of this style, to show people what one looks like.
std::string fullPathExample(PathStyle style);

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_NATIVE_PATH_H_
