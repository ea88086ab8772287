/*
 * Passes the server's naming questions on to pathx and turns the results into the server's own
 * types, keeping no state between calls.
 */
#include "names.h"

#include "pathx/path.h"

namespace pellix::localserver {

NameVerdict CheckName(const std::vector<std::string>& blocked_extensions, int64_t max_file_size,
                      std::string_view name, int64_t size, bool is_dir) {
  pathx::ServerRules rules;
  // Built afresh on each call, so changed limits apply to the next name checked.
  rules.BlockedExtensions = blocked_extensions;
  rules.MaxFileSize = max_file_size;
  pathx::NameCheck c = rules.AcceptableByServer(name, size, is_dir);
  return {c.ok, c.reason};
}

std::string NameKey(std::string_view name) { return pathx::FoldName(name); }

std::vector<std::string> DefaultBlockedExtensions() {
  return pathx::DefaultServerRules().BlockedExtensions;
}

}  // namespace pellix::localserver
