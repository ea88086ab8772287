/*
 * Forwards both calls unchanged, so callers see the libraries' own results and errors.
 */
#include "lookups.h"

#include "api/address.h"
#include "fsx/user_dirs.h"

namespace pellix::cli {

Error checkServerURL(const std::string& server) { return api::CheckServerURL(server); }

Result<std::string> settingsFolder() { return fsx::ConfigDir(); }

}  // namespace pellix::cli
