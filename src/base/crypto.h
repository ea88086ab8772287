// SHA-256, secure random bytes and the byte encodings used on the wire.
// Linux uses OpenSSL libcrypto; Windows uses BCrypt. Thread-safe.
#ifndef PELLIX_BASE_CRYPTO_H_
#define PELLIX_BASE_CRYPTO_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix {

using Sha256Digest = std::array<uint8_t, 32>;

// Streaming SHA-256. Not thread-safe per object; move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything written; the object is reset afterwards.
  Sha256Digest Final();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Of(std::string_view data);
// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// Fills buf with cryptographically secure random bytes.
Error RandomBytes(void* buf, size_t n);
// n random bytes, or the error of the system source.
Result<std::string> RandomString(size_t n);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& d);
// Accepts upper or lower case; fails on odd length or other characters.
Result<std::string> HexDecode(std::string_view hex);

// base64url (RFC 4648 section 5) without padding.
std::string Base64URL(std::string_view bytes);
// Decodes base64url with or without padding.
Result<std::string> DecodeBase64URL(std::string_view text);
// Standard base64 with padding.
std::string Base64Std(std::string_view bytes);

// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellix

#endif  // PELLIX_BASE_CRYPTO_H_
