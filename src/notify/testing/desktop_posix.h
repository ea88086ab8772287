// Test support for desktop parts on Linux: a private message bus, a private
// X display, and a bus peer that plays a desktop service (a notification
// service, a tray host) so tests can read back what the program sent.
// Each test gets its own instances; nothing touches the user's session.
#ifndef PELLIX_NOTIFY_TESTING_DESKTOP_POSIX_H_
#define PELLIX_NOTIFY_TESTING_DESKTOP_POSIX_H_

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "testsupport/child.h"

namespace pellix::notify::testing {

// A dbus-daemon of the test's own. Start fails when dbus-daemon is missing.
class PrivateBus {
 public:
  static Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<testsupport::Child> daemon_;
  std::string address_;
};

// An Xvfb display of the test's own (":N"). Start fails when Xvfb is missing.
class PrivateDisplay {
 public:
  static Result<std::unique_ptr<PrivateDisplay>> Start();
  ~PrivateDisplay();
  const std::string& Name() const { return name_; }

 private:
  std::unique_ptr<testsupport::Child> server_;
  std::string name_;
};

// One connection to a bus with its own main loop on its own thread. Method
// calls and property reads of registered objects are answered there.
class BusPeer {
 public:
  // Reply to a method call: a floating GVariant tuple, or null for "()".
  using Method = std::function<GVariant*(const std::string& method, GVariant* params,
                                         const std::string& sender)>;
  // A property's value (floating), or null when there is no such property.
  using Property = std::function<GVariant*(const std::string& name)>;

  static Result<std::unique_ptr<BusPeer>> Connect(const std::string& address);
  ~BusPeer();

  // Takes a well-known name (fails when someone else has it).
  Error OwnName(const std::string& name);
  // Exports an object with the interface described by introspection XML.
  Error Register(const std::string& path, const std::string& xml, Method method,
                 Property property = nullptr);
  // Calls a method and waits for the reply (a new reference, or null with
  // the error in *err).
  GVariant* Call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params, Error* err);

 private:
  BusPeer() = default;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::jthread thread_;
  struct registration;
  std::vector<std::unique_ptr<registration>> regs_;
};

// Plays a tray host's StatusNotifierWatcher on the peer's bus; `on_item`
// hears (sender, item) for every item that registers.
Error PlayTrayHost(BusPeer& peer,
                   std::function<void(const std::string& sender, const std::string& item)> on_item);

// The text and object-path properties of an object's interface.
std::map<std::string, std::string> StringProperties(BusPeer& peer, const std::string& service,
                                                    const std::string& path,
                                                    const std::string& iface, Error* err);

}  // namespace pellix::notify::testing

#endif  // PELLIX_NOTIFY_TESTING_DESKTOP_POSIX_H_
