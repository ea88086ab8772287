// SHA-256 and random bytes from the system's BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include "base/crypto.h"
#include "base/os_error.h"

namespace pellix {

namespace {

// One provider for the process: opening one is costly, and a provider handle
// may be shared by threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  Impl() { open(); }
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
  void open() {
    BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(impl_->hash);
  impl_->hash = nullptr;
  impl_->open();
  return d;
}

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return Win32Error("read random bytes", static_cast<unsigned long>(st));
    p += chunk;
    n -= chunk;
  }
  return Error();
}

}  // namespace pellix
