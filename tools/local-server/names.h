// The server's naming rules: what it refuses as a file or folder name, and
// the key under which two names in one folder count as the same name.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_NAMES_H_
#define PELLIX_TOOLS_LOCAL_SERVER_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::localserver {

struct NameVerdict {
  bool ok = true;
  std::string reason;
};

// The client's own server-name rule, so the server refuses exactly what a
// correct client would never send.
NameVerdict CheckName(const std::vector<std::string>& blocked_extensions, int64_t max_file_size,
                      std::string_view name, int64_t size, bool is_dir);

// Names in one folder are unique under this key (NFC, simple lower case), as
// on a case-insensitive service.
std::string NameKey(std::string_view name);

// The 29 extensions a fresh server blocks.
std::vector<std::string> DefaultBlockedExtensions();

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_NAMES_H_
