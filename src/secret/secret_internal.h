// The pieces of the credential store that its tests look at.
#ifndef PELLIX_SECRET_SECRET_INTERNAL_H_
#define PELLIX_SECRET_SECRET_INTERNAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "secret/secret.h"

namespace pellix::secret::detail {

// "token-" + the first 16 bytes of SHA-256(key) as 32 lower-case hex digits.
std::string tokenFileName(std::string_view key);
// "token-" + the key with every character other than ASCII letters, digits,
// "-" and "_" replaced by one "_".
std::string legacyTokenFileName(std::string_view key);
// Probes the system store: null when it took (and gave back) the probe
// entry, else the file store for dir.
std::shared_ptr<Store> choose(const std::string& dir, Store& keyring);

// The largest secret the system store takes, and the longest service name.
inline constexpr size_t kMaxSecretBytes = 2560;
inline constexpr size_t kMaxServiceNameBytes = 511;

}  // namespace pellix::secret::detail

#endif  // PELLIX_SECRET_SECRET_INTERNAL_H_
