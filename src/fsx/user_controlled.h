// Whether a folder is under the control of the user this program runs as,
// so that no other user of the computer can write into it or put another
// folder in its place. The sync folder must be: the program writes the
// account's files there and reads back what it finds.
//
// Stateless; may be called from any thread.
#ifndef PELLIX_FSX_USER_CONTROLLED_H_
#define PELLIX_FSX_USER_CONTROLLED_H_

#include <string>

#include "base/error.h"

namespace pellix::fsx {

inline constexpr Sentinel kErrOthersCanChange{"other users of this computer can change it"};

// Checks the folder at `path` (made absolute against the working folder
// when relative) and the folders above it. It fails matching
// kErrOthersCanChange, naming the folder at fault, when another user could
// change the folder's content, create it first (when it does not exist
// yet), or swap it or one of the folders above it for one of their own. A
// folder that cannot be looked at is treated as not existing: whoever
// creates it meets that failure.
//
// POSIX: every existing folder on the path, as written and as its links
// lead, belongs to this user or to root; the folder itself, and the folder
// that the missing part would be made in, is writable by nobody else
// (group write counts unless the group is the user's own); a folder above
// it may be writable by others only with the sticky bit, which keeps them
// from renaming what is not theirs.
//
// Windows: the same question asked of the access lists. Rights that let
// others write into the folder, or delete, re-own or re-permit it, granted
// to everyone, to all users, to all signed-in users, to interactive users,
// to guests or to anonymous callers, refuse the folder itself; the rights
// to delete, re-own or re-permit, or to delete what is inside, refuse a
// folder above it.
Error CheckUserControlled(const std::string& path);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_USER_CONTROLLED_H_
