// The system store on Linux: the desktop's Secret Service (GNOME Keyring,
// KWallet and others) through libsecret, one item per key with the
// attributes service = "Pellix Files" and key = <key>, in the default
// collection. Without a session bus there is no such service, and every
// operation fails at once rather than trying to start one. A desktop with
// no default collection (no login keyring) is left so: storing into the
// default alias would make the service ask the user to create a keyring,
// at every start; instead storing fails and the file store is used.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "secret/secret.h"
#include "secret/secret_internal.h"

namespace pellix::secret {
namespace {

// A keyring that waits for a password prompt nobody can answer must not
// hold up the program for ever.
constexpr std::chrono::seconds kCallLimit{20};

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "pellix.files.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "key";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

bool haveSessionBus() {
  const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return v != nullptr && *v != '\0';
}

Error noBus() {
  return Error::New("the desktop keyring is not available: there is no session bus");
}

Error fromGError(const char* what, GError* err) {
  std::string text = std::string(what) + ": " + (err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return Error::New(text);
}

// Runs fn(cancellable), cancelling it when it takes longer than kCallLimit.
template <class F>
auto withLimit(F fn) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kCallLimit, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  auto out = fn(cancel);
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancel);
  return out;
}

class keyringStore : public Store {
 public:
  Error Delete(const std::string& key) override {
    if (!haveSessionBus()) return noBus();
    return withLimit([&](GCancellable* c) {
      GError* err = nullptr;
      secret_password_clear_sync(schema(), c, &err, "service", kServiceName, "key", key.c_str(),
                                 nullptr);
      // Nothing to remove is success too: clear answers false without an
      // error then.
      if (err) return fromGError("could not remove the saved sign-in", err);
      return Error();
    });
  }

  Result<std::string> Get(const std::string& key) override {
    if (!haveSessionBus()) return noBus();
    return withLimit([&](GCancellable* c) -> Result<std::string> {
      GError* err = nullptr;
      gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", kServiceName, "key",
                                              key.c_str(), nullptr);
      if (err) return fromGError("could not read the saved sign-in", err);
      if (pw == nullptr) return Error::From(kErrNoSavedSignIn);
      std::string value(pw);
      secret_password_free(pw);
      return value;
    });
  }

  Error Set(const std::string& key, const std::string& value) override {
    if (!haveSessionBus()) return noBus();
    if (value.size() > detail::kMaxSecretBytes) {
      return Error::New("the sign-in is too long for the credential store");
    }
    std::string label = std::string(kServiceName) + ":" + key;
    return withLimit([&](GCancellable* c) {
      GError* err = nullptr;
      // Looking the alias up never prompts; storing into an alias that
      // names nothing would.
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, &err);
      if (err) return fromGError("could not reach the desktop keyring", err);
      SecretCollection* home = secret_collection_for_alias_sync(
          service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &err);
      g_object_unref(service);
      if (err) return fromGError("could not open the desktop keyring", err);
      if (home == nullptr) return Error::New("the desktop has no default keyring");
      g_object_unref(home);
      gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value.c_str(), c, &err, "service", kServiceName,
                                               "key", key.c_str(), nullptr);
      if (err) return fromGError("could not save the sign-in", err);
      if (!ok) return Error::New("could not save the sign-in");
      return Error();
    });
  }

  std::string Where() const override { return "the operating system's credential store"; }
};

}  // namespace

std::shared_ptr<Store> NewKeyringStore() { return std::make_shared<keyringStore>(); }

}  // namespace pellix::secret
