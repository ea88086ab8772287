// Notifications through the desktop's notification service on the session
// bus (org.freedesktop.Notifications), spoken directly with GDBus. Every
// send opens its own connection: notifications are rare, and a private
// connection follows the session bus address of the moment instead of one
// cached at the first call.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "notify/notify_internal.h"

namespace pellix::notify::detail {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

Error takeGError(const char* what, GError* err) {
  std::string text = std::string(what) + ": " + (err && err->message ? err->message : "failed");
  if (err) g_error_free(err);
  return Error::New(text);
}

// Milliseconds left before the context's deadline; the call's own limit.
int timeoutMs(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return 15000;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
  return static_cast<int>(std::max<int64_t>(1, left.count()));
}

struct unrefer {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using gptr = std::unique_ptr<T, unrefer>;

}  // namespace

Error send(const Context& ctx, const std::string& title, const std::string& body) {
  GError* gerr = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (!address) return takeGError("find the session bus", gerr);
  gptr<GCancellable> cancel(g_cancellable_new());
  GCancellable* c = cancel.get();
  CancelHook hook = ctx.OnCancel([c] { g_cancellable_cancel(c); });
  gptr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, c, &gerr));
  g_free(address);
  if (!conn) return takeGError("connect to the session bus", gerr);

  // A service that understands markup would read "<" and "&" in the body as
  // markup; it gets the body escaped. One without markup shows it as it is.
  bool markup = false;
  GVariant* caps = g_dbus_connection_call_sync(conn.get(), kService, kObject, kService,
                                               "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                               G_DBUS_CALL_FLAGS_NONE, timeoutMs(ctx), c, &gerr);
  if (!caps) {
    Error e = takeGError("ask the notification service what it can show", gerr);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    return e;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(caps, "(as)", &iter);
  const gchar* cap = nullptr;
  while (g_variant_iter_next(iter, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(caps);

  std::string shown = markup ? xmlEscape(body) : body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("pellix-files-tray"));
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), kService, kObject, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "Pellix Files", 0u, "", title.c_str(), shown.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(ctx), c, &gerr);
  Error result;
  if (!reply) {
    result = takeGError("show the notification", gerr);
  } else {
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  return result;
}

}  // namespace pellix::notify::detail
