// The system store on Windows: one generic credential per key in the
// Credential Manager, target "Pellix Files:<key>", user name the key, the
// value's UTF-8 bytes as the secret, kept on this computer for this user
// across log-ons.
#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "secret/secret.h"
#include "secret/secret_internal.h"

namespace pellix::secret {
namespace {

std::wstring targetOf(const std::string& key) {
  return win::Widen(std::string(kServiceName) + ":" + key);
}

class keyringStore : public Store {
 public:
  Error Delete(const std::string& key) override {
    std::wstring target = targetOf(key);
    if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return Error();
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Error();
    return Win32Error("could not remove the saved sign-in", code);
  }

  Result<std::string> Get(const std::string& key) override {
    std::wstring target = targetOf(key);
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return Error::From(kErrNoSavedSignIn);
      return Win32Error("could not read the saved sign-in", code);
    }
    std::string value(reinterpret_cast<const char*>(cred->CredentialBlob),
                      cred->CredentialBlobSize);
    CredFree(cred);
    return value;
  }

  Error Set(const std::string& key, const std::string& value) override {
    if (value.size() > detail::kMaxSecretBytes) {
      return Error::New("the sign-in is too long for the credential store");
    }
    if (std::string(kServiceName).size() > detail::kMaxServiceNameBytes) {
      return Error::New("the credential store's service name is too long");
    }
    std::wstring target = targetOf(key);
    std::wstring user = win::Widen(key);
    std::vector<BYTE> blob(value.begin(), value.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (CredWriteW(&cred, 0)) return Error();
    return Win32Error("could not save the sign-in", GetLastError());
  }

  std::string Where() const override { return "the operating system's credential store"; }
};

}  // namespace

std::shared_ptr<Store> NewKeyringStore() { return std::make_shared<keyringStore>(); }

}  // namespace pellix::secret
