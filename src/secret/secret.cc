#include "secret/secret.h"

#include <cstdlib>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "fsx/private_file.h"
#include "secret/secret_internal.h"

namespace pellix::secret {
namespace {

// Token files are small; anything past this is not a token.
constexpr size_t kTokenFileLimit = 8192;

class fileStore : public Store {
 public:
  explicit fileStore(std::string dir) : dir_(std::move(dir)) {}

  Error Delete(const std::string& key) override {
    // Both removals are always attempted; the current file's failure is
    // reported before the legacy file's.
    Error first = removeIfThere(fsx::JoinPath(dir_, detail::tokenFileName(key)));
    Error second = removeIfThere(fsx::JoinPath(dir_, detail::legacyTokenFileName(key)));
    return first.ok() ? second : first;
  }

  Result<std::string> Get(const std::string& key) override {
    Result<std::string> data =
        fsx::ReadRegularFile(fsx::JoinPath(dir_, detail::tokenFileName(key)), kTokenFileLimit);
    if (!data.ok() && fsx::IsNotExist(data.error())) {
      data = fsx::ReadRegularFile(fsx::JoinPath(dir_, detail::legacyTokenFileName(key)),
                                  kTokenFileLimit);
    }
    if (!data.ok()) {
      if (fsx::IsNotExist(data.error())) return Error::From(kErrNoSavedSignIn);
      return data.error();
    }
    return std::string(TrimSpace(*data));
  }

  Error Set(const std::string& key, const std::string& value) override {
    Result<std::string> warning = fsx::EnsurePrivateDir(dir_);
    if (!warning.ok()) return warning.error();
    PELLIX_RETURN_IF_ERROR(
        fsx::ReplaceFile(fsx::JoinPath(dir_, detail::tokenFileName(key)), value + "\n", 0600));
    // A token kept under the old name is superseded; failing to remove it
    // only leaves a stale copy that the hashed file shadows.
    (void)removeIfThere(fsx::JoinPath(dir_, detail::legacyTokenFileName(key)));
    return Error();
  }

  std::string Where() const override { return "a protected file in " + dir_; }

 private:
  static Error removeIfThere(const std::string& path) {
    Error err = fsx::RealFs().Remove(path);
    if (fsx::IsNotExist(err)) return Error();
    return err;
  }

  std::string dir_;
};

bool envBool(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s = AsciiLower(v);
  return s == "1" || s == "true" || s == "yes";
}

}  // namespace

namespace detail {

std::string tokenFileName(std::string_view key) {
  Sha256Digest d = Sha256Of(key);
  return "token-" + HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

std::string legacyTokenFileName(std::string_view key) {
  std::string out = "token-";
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character, however many bytes it takes.
    size_t len = 1;
    (void)DecodeRune(key, i, &len);
    out += '_';
    i += len;
  }
  return out;
}

std::shared_ptr<Store> choose(const std::string& dir, Store& keyring) {
  Error probe = keyring.Set("probe", "x");
  if (!probe.ok()) return NewFileStore(dir);
  (void)keyring.Delete("probe");
  return nullptr;
}

}  // namespace detail

std::shared_ptr<Store> NewFileStore(const std::string& dir) {
  return std::make_shared<fileStore>(dir);
}

std::shared_ptr<Store> New(const std::string& dir) {
  if (envBool("PELLIX_NO_KEYRING")) return NewFileStore(dir);
  std::shared_ptr<Store> keyring = NewKeyringStore();
  std::shared_ptr<Store> file = detail::choose(dir, *keyring);
  return file ? file : keyring;
}

}  // namespace pellix::secret
