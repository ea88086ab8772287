// The credential store: where the access token is kept, outside the sync
// database. Two kinds exist: the operating system's own store (the Windows
// Credential Manager; on Linux the desktop's Secret Service) and a private
// file in the settings folder. The engine sees only Store and chooses the
// keys; values are texts.
//
// Thread-safety: every Store may be used from any thread at once. The
// system stores serialise their own operations and the file store writes by
// atomic replacement, so a reader sees the old or the new token, never a mix.
#ifndef PELLIX_SECRET_SECRET_H_
#define PELLIX_SECRET_SECRET_H_

#include <memory>
#include <string>

#include "base/error.h"

namespace pellix::secret {

// A missing entry. Callers test for it by identity.
inline constexpr Sentinel kErrNoSavedSignIn{"no saved sign-in"};

// The name entries are filed under in the system store.
inline constexpr const char* kServiceName = "Pellix Files";

class Store {
 public:
  virtual ~Store() = default;
  // Removes the entry; a missing entry is success.
  virtual Error Delete(const std::string& key) = 0;
  // The stored value; kErrNoSavedSignIn when there is none.
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Creates or replaces the entry.
  virtual Error Set(const std::string& key, const std::string& value) = 0;
  // Where the value is kept, as the user is told.
  virtual std::string Where() const = 0;
};

// The store to use for a settings folder: the system store when it takes a
// probe entry (written and removed again), else the file store in `dir`.
// The environment variable PELLIX_NO_KEYRING (any value but "" and "0")
// skips the probe and gives the file store.
std::shared_ptr<Store> New(const std::string& dir);

// The private-file store in `dir`: one file per key, named from the key's
// hash, readable and writable by the owner only.
std::shared_ptr<Store> NewFileStore(const std::string& dir);

// The system store, without a probe. Its operations fail when the system
// has none to offer.
std::shared_ptr<Store> NewKeyringStore();

}  // namespace pellix::secret

#endif  // PELLIX_SECRET_SECRET_H_
