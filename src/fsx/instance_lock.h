// The single-instance lock: only one copy of the program runs on one
// settings folder.
//
// A FileLock without waiting and without letting others open the file
// (file_lock.h): a second attempt, from another process or from this one,
// is refused at once.
#ifndef PELLIX_FSX_INSTANCE_LOCK_H_
#define PELLIX_FSX_INSTANCE_LOCK_H_

#include <string>

#include "base/error.h"
#include "fsx/file_lock.h"

namespace pellix::fsx {

inline constexpr Sentinel kErrAnotherCopy{
    "another copy of Pellix Files is already running on this computer"};
// The same sentinel under the name the rest of the program knows it by.
inline constexpr const Sentinel& ErrAnotherCopy = kErrAnotherCopy;

// A held instance lock: the one file-lock handle of this layer. Release()
// gives it up (the lock file stays); destroying it releases it too.
using Lock = FileLock;

// Takes the lock on the file at path, creating the file (and its folder,
// 0700) when missing. Another holder fails with ErrAnotherCopy; other
// failures are returned as they are.
Result<Lock> AcquireInstanceLock(const std::string& path);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_INSTANCE_LOCK_H_
