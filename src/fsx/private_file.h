// The program's own files (settings, tokens, handshake, marker), as opposed
// to the user's synced files: a settings folder that is not redirected by a
// shortcut, files written create-exclusive or replaced atomically, small
// files read without following links, and the single-instance lock.
//
// Everything here is stateless and may be called from any thread.
#ifndef PELLIX_FSX_PRIVATE_FILE_H_
#define PELLIX_FSX_PRIVATE_FILE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsx/fs.h"
#include "fsx/instance_lock.h"

namespace pellix::fsx {

inline constexpr Sentinel kErrNotPrivate{"the folder cannot be used to keep private files"};
// The same sentinel under the name the rest of the program knows it by.
inline constexpr const Sentinel& errNotPrivate = kErrNotPrivate;

// Creates the folder and its parents (0700) and checks it is a real folder.
// A folder that is a shortcut (link or reparse point) to a real folder is
// accepted with a warning text; one that leads nowhere or to something else
// fails with "open <folder>: " + errNotPrivate. An empty name fails with
// "no folder was given". Returns the warning ("" when none).
Result<std::string> EnsurePrivateDir(const std::string& folder);

// What MakeDirPrivate did: whether it took rights away, and a warning for
// the user when the folder stays open to others ("" when none).
struct PrivateDirCheck {
  bool tightened = false;
  std::string warning;
};

// Makes an existing real folder private to its owner, as the files kept in
// it are: POSIX takes every group and other permission bit off a folder
// that has any (0777 becomes 0700). It changes only a folder the user owns
// and that is not a shared one (the sticky bit, as on /tmp); for such a
// folder, and when the change fails, it warns instead. A link or a missing
// folder is left to EnsurePrivateDir and passes without a word.
// Windows: nothing is changed and nothing is reported. Rights there are an
// access list, not bits: the default settings folder lies in the user's
// profile, whose list lets in only the user, the system and administrators
// and is inherited by the folders in it; a folder chosen elsewhere keeps
// the list its place gives it.
PrivateDirCheck MakeDirPrivate(const std::string& folder);

// Sets the file's permission bits. On Windows only the read-only attribute
// follows the owner-write bit (0600 leaves the file writable; no access
// list is changed). A missing file is not an error.
Error SecureFile(const std::string& path, FileMode bits);

// Warns about the first of the named files in folder that is a symbolic
// link; "" when none is. Missing files and status errors are passed over.
std::string SecureExistingFiles(const std::string& folder,
                                const std::vector<std::string>& names);

// Creates the file (failing when it exists), writes all bytes, flushes them
// to disk and closes it. On any failure after the create the file is
// removed again. Without an FS, through RealFs.
Error WriteNewFile(FS& fs, const std::string& path, std::string_view data, FileMode bits);
Error WriteNewFile(const std::string& path, std::string_view data, FileMode bits);

// Replaces the file atomically: a temporary sibling is written and flushed,
// then renamed onto the path (on POSIX the folder is flushed too). Readers
// see the old or the new content, never a mix; no temporary file is left
// behind on failure.
Error ReplaceFile(const std::string& path, std::string_view data, FileMode bits);

// Reads at most `limit` bytes of a plain file, refusing links, reparse
// points and special files both before opening and through the open handle
// ("open <path>: not a plain file" / "read <path>: not a plain file", both
// matching kErrNotPlainFile). A longer file is cut at the limit without an
// error. Without an FS, through RealFs.
Result<std::string> ReadRegularFile(FS& fs, const std::string& path, size_t limit);
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Opens the file for appending, creating it with the given permission bits
// when missing. Every write lands at the end of the file, also when another
// process appends to it at the same time; other processes may read, rename
// and delete the file while it is open (both programs share one log, and
// either may rotate it).
Result<std::unique_ptr<File>> OpenAppend(const std::string& path, FileMode bits);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_PRIVATE_FILE_H_
