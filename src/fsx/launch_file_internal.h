#ifndef PELLIX_FSX_LAUNCH_FILE_INTERNAL_H_
#define PELLIX_FSX_LAUNCH_FILE_INTERNAL_H_

#include <string>

#include "base/error.h"

namespace pellix::fsx::detail {

// The folder a launch file's own folder is made in: one only this user can
// list or read where the system offers it (Linux: $XDG_RUNTIME_DIR, else
// $TMPDIR or /tmp, where the 0700 folder keeps others out; Windows: the
// user's temporary folder in the profile).
Result<std::string> launchBaseFolder();

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_LAUNCH_FILE_INTERNAL_H_
