/*
 * Starts a bus daemon and an X server as child processes, and runs a D-Bus connection that can
 * pose as a desktop service. Both servers go through one starter, which takes the address or
 * display number from the line they report, and the object holding a server stops it in its
 * destructor. A BusPeer connects first and then runs its main loop on its own thread. Objects are
 * exported from that thread and their callbacks run there, while Call blocks the calling thread
 * until the reply or an error arrives.
 */
#include "notify/testing/desktop_posix.h"


#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"

namespace pellix::notify::testing {

namespace {

// Starts a helper server (found on the search path) that ends with the test
// program, and waits for the line it writes to descriptor 3 (where it
// listens), returned through *line.
Result<std::unique_ptr<testsupport::Child>> startReporting(const std::vector<std::string>& argv,
                                                          std::string* line) {
  testsupport::ChildOptions o;
  o.args = argv;
  o.output = testsupport::ChildOptions::Output::kNull;
  // The callers' arguments must name the same descriptor: --print-address=3 for the daemon and
  // -displayfd 3 for the X server.
  o.report = testsupport::ChildOptions::Report::kFd3;
  o.end_with_parent = true;
  Result<std::unique_ptr<testsupport::Child>> child = testsupport::Child::Start(o);
  if (!child.ok()) return child.error();
  std::string got = (*child)->ReadReport('\n', std::chrono::seconds(20));
  size_t nl = got.find('\n');
  // Text without its newline may be cut short, so it is refused rather than passed on as an
  // address, and *line stays untouched.
  if (nl == std::string::npos) return Error::New(argv[0] + " did not say where it listens");
  *line = got.substr(0, nl);
  return child;
}

// Asks a helper to end as the session would, and reaps it; one that does
// not end is killed as its object goes.
void stop(testsupport::Child& child) {
  if (child.Terminate()) (void)child.Wait(std::chrono::seconds(30));
}

}  // namespace

// on_item runs on the peer's loop thread, before the item gets its reply, so state it shares with
// the test thread needs a lock. The object is exported before the name is claimed: a client that
// waits for the name can call the object as soon as the name appears.
Error PlayTrayHost(BusPeer& peer,
                   std::function<void(const std::string& sender, const std::string& item)> on_item) {
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";
  Error e = peer.Register(
      "/StatusNotifierWatcher", kXml,
      [on_item](const std::string& m, GVariant* params, const std::string& sender) {
        if (m == "RegisterStatusNotifierItem") {
          const gchar* item = nullptr;
          // The "&s" format lends a pointer into params, so nothing is freed here; on_item
          // receives std::string copies made for the call.
          g_variant_get(params, "(&s)", &item);
          on_item(sender, item);
        }
        // Null makes the reply an empty tuple. RegisterStatusNotifierHost takes this path too and
        // has no other effect.
        return static_cast<GVariant*>(nullptr);
      },
      [](const std::string& prop) -> GVariant* {
        if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (prop == "ProtocolVersion") return g_variant_new_int32(0);
        // With length 0 the null array is not read. Items are not remembered here, so this list
        // stays empty even after one registers; on_item is the only trace of them.
        if (prop == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
        return nullptr;
      });
  if (!e.ok()) return e;
  return peer.OwnName("org.kde.StatusNotifierWatcher");
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  auto bus = std::make_unique<PrivateBus>();
  // --nofork keeps the daemon in the process that the Child object holds; a daemon that forked
  // away would outlive stop.
  auto child = startReporting(
      {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
       "--print-address=3"},
      &bus->address_);
  if (!child.ok()) return child.error();
  bus->daemon_ = std::move(*child);
  return bus;
}

PrivateBus::~PrivateBus() {
  // Null when Start failed, since the half-built object is destroyed on that path too.
  if (daemon_) stop(*daemon_);
}

Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::Start() {
  auto d = std::make_unique<PrivateDisplay>();
  std::string n;
  // With -displayfd the server picks a free display number itself and reports it, so tests running
  // side by side do not compete for one. A report of "99" becomes the name ":99".
  auto child = startReporting(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, &n);
  if (!child.ok()) return child.error();
  d->server_ = std::move(*child);
  d->name_ = ":" + std::string(TrimSpace(n));
  return d;
}

PrivateDisplay::~PrivateDisplay() {
  if (server_) stop(*server_);
}

// What one exported object needs for its callbacks. GDBus holds a plain pointer to it, so it lives
// behind a unique_ptr: growing regs_ must not move it. An id of 0 means it is not exported.
struct BusPeer::registration {
  Method method;
  Property property;
  GDBusNodeInfo* node = nullptr;
  guint id = 0;
};

namespace {

// Takes ownership of err and frees it, so callers must not use it afterwards. A null err gives the
// text "failed".
Error takeGError(const char* what, GError* err) {
  std::string text = std::string(what) + ": " + (err ? err->message : "failed");
  if (err) g_error_free(err);
  return Error::New(text);
}

}  // namespace

Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const std::string& address) {
  std::unique_ptr<BusPeer> p(new BusPeer());
  p->context_ = g_main_context_new();
  p->loop_ = g_main_loop_new(p->context_, FALSE);
  // The connection is created with this context as the thread's default. The context is popped
  // again before the thread below starts, because only one thread can own it at a time.
  g_main_context_push_thread_default(p->context_);
  GError* err = nullptr;
  p->conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_main_context_pop_thread_default(p->context_);
  if (!p->conn_) return takeGError("connect to the test bus", err);
  // The thread gets plain pointers and no reference to p, which moves to the caller. They stay
  // valid because the destructor joins the thread before releasing either.
  GMainLoop* loop = p->loop_;
  GMainContext* ctx = p->context_;
  p->thread_ = std::jthread([loop, ctx] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  return p;
}

// The order matters: objects are withdrawn and the connection closed while the loop still runs,
// then the loop is stopped and joined. Only after that are the interface descriptions and
// registrations freed, since a callback on the loop thread may be using them until then.
BusPeer::~BusPeer() {
  if (conn_) {
    for (auto& r : regs_) {
      if (r->id) g_dbus_connection_unregister_object(conn_, r->id);
    }
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  }
  if (loop_) {
    // Quit from inside the loop: a quit before the thread got to run the
    // loop would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // After a failed Connect there is no thread to join; the quit source never runs and goes away
    // with the context.
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (conn_) g_object_unref(conn_);
  for (auto& r : regs_) {
    if (r->node) g_dbus_node_info_unref(r->node);
  }
  if (context_) g_main_context_unref(context_);
}

Error BusPeer::OwnName(const std::string& name) {
  Error err;
  // Flag 4 asks the bus not to queue the request, so a name held by another connection is reported
  // at once. Reply 1, primary owner, is the only one accepted.
  GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "RequestName", g_variant_new("(su)", name.c_str(), 4u), &err);
  if (!r) return err;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  if (code != 1) return Error::New("the name " + name + " is taken");
  return Error();
}

Error BusPeer::Register(const std::string& path, const std::string& xml, Method method,
                        Property property) {
  auto r = std::make_unique<registration>();
  r->method = std::move(method);
  r->property = std::move(property);
  GError* err = nullptr;
  r->node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (!r->node) return takeGError("read the interface description", err);
  static constexpr GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
         GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* reg = static_cast<registration*>(data);
        g_dbus_method_invocation_return_value(inv, reg->method(name, params, sender ? sender : ""));
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
         GError** error, gpointer data) -> GVariant* {
        auto* reg = static_cast<registration*>(data);
        // A missing getter and a null value both become an unknown-property error, because GDBus
        // needs the error set when no value is returned.
        GVariant* v = reg->property ? reg->property(prop) : nullptr;
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", prop);
        return v;
      },
      nullptr,
      {nullptr}};
  // Registered from the loop's own thread, so that calls are answered
  // there: pushing the loop's context as this thread's default while the
  // loop runs would take the context from it.
  struct job {
    // The job sits on this stack frame and borrows path and the registration; the wait below keeps
    // all of them alive until the callback has finished.
    GDBusConnection* conn;
    const std::string* path;
    registration* r;
    GError* err = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } j{conn_, &path, r.get()};
  g_main_context_invoke(
      context_,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<job*>(p);
        // Only the first interface in the XML is exported. A failure returns id 0 and sets the
        // job's error.
        j->r->id = g_dbus_connection_register_object(j->conn, j->path->c_str(),
                                                     j->r->node->interfaces[0], &vtable, j->r,
                                                     nullptr, &j->err);
        // Notifying under the lock keeps the waiting thread from returning, and so destroying the
        // job, while the condition variable is still in use.
        std::lock_guard<std::mutex> g(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &j);
  {
    std::unique_lock<std::mutex> l(j.mu);
    // The flag covers a callback that finishes before this wait begins; its notification alone
    // would be missed.
    j.cv.wait(l, [&] { return j.done; });
  }
  err = j.err;
  if (!r->id) return takeGError("export the test object", err);
  regs_.push_back(std::move(r));
  return Error();
}

// Waits at most 10 seconds and consumes params if it is floating. *out is written only on failure,
// so callers should test the returned pointer. The peer's own objects can be called this way, as
// the loop thread answers them.
GVariant* BusPeer::Call(const std::string& dest, const std::string& path, const std::string& iface,
                        const std::string& method, GVariant* params, Error* out) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(),
                                            method.c_str(), params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) *out = takeGError(("call " + method).c_str(), err);
  return r;
}

// An empty map can mean a failed call or an object without text properties; *err tells them apart.
// Values of other types are skipped: a string Title is kept, an integer WindowId is not.
std::map<std::string, std::string> StringProperties(BusPeer& peer, const std::string& service,
                                                    const std::string& path,
                                                    const std::string& iface, Error* err) {
  std::map<std::string, std::string> out;
  GVariant* all = peer.Call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", iface.c_str()), err);
  if (!all) return out;
  GVariant* dict = g_variant_get_child_value(all, 0);
  GVariantIter it;
  g_variant_iter_init(&it, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value is a new reference, which must be
  // released on every pass, after its text has been copied.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out[key] = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
  }
  g_variant_unref(dict);
  g_variant_unref(all);
  return out;
}

}  // namespace pellix::notify::testing
