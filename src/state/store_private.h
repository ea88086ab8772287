// The private-file protection of the database: its folder is created
// private, and the file with its write-ahead log and index is readable by
// the owner only. Internal to the state store.
#ifndef PELLIX_STATE_STORE_PRIVATE_H_
#define PELLIX_STATE_STORE_PRIVATE_H_

#include <string>

#include "base/error.h"

namespace pellix::state::detail {

// Creates the folder and its parents, private to the user.
Error EnsureDatabaseFolder(const std::string& folder);

// Makes the database file and its "-wal" and "-shm" companions (where they
// exist) private to the user. Failures are not fatal: the folder is private.
void SecureDatabaseFiles(const std::string& path);

}  // namespace pellix::state::detail

#endif  // PELLIX_STATE_STORE_PRIVATE_H_
