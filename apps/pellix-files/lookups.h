// The two services of other subsystems that start-up needs, behind one
// narrow seam so the entry point does not care where they come from.
#ifndef PELLIX_APPS_PELLIX_FILES_LOOKUPS_H_
#define PELLIX_APPS_PELLIX_FILES_LOOKUPS_H_

#include <string>

#include "base/error.h"

namespace pellix::cli {

// The server address check: ok, or the text to show the user unchanged.
Error checkServerURL(const std::string& server);

// The per-user settings folder.
Result<std::string> settingsFolder();

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_LOOKUPS_H_
