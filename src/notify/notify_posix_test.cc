// The notifier against a notification service played by the test on a
// private message bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "notify/notify.h"
#include "notify/notify_internal.h"
#include "notify/testing/desktop_posix.h"

namespace pellix::notify {
namespace {

using testing::BusPeer;
using testing::PrivateBus;

// The signature of Notify, susssasa{sv}i in and u out, has to agree with the format string in
// answer and with the arguments send passes.
constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method></interface></node>)";

struct shown {
  std::string app, title, body;
};

// A notification service that records what it is asked to show.
class Listener {
 public:
  // Exports the object before claiming the name, so a caller that finds the name also finds
  // something to answer it. The handler captures this, so the Listener must not move or go away
  // while calls can still arrive.
  Error Start(const std::string& address, bool markup) {
    auto peer = BusPeer::Connect(address);
    if (!peer.ok()) return peer.error();
    peer_ = std::move(*peer);
    Error e = peer_->Register("/org/freedesktop/Notifications", kXml,
                              [this, markup](const std::string& m, GVariant* p, const std::string&) {
                                return answer(m, p, markup);
                              });
    if (!e.ok()) return e;
    return peer_->OwnName("org.freedesktop.Notifications");
  }
  // The predicate is checked before waiting, so a notification recorded earlier counts at once;
  // after 20 seconds without enough of them the result is false.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return got_.size() >= n; });
  }
  std::vector<shown> Got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  // kXml declares two methods, so a call that is not GetCapabilities is read as Notify. The markup
  // flag decides whether body-markup is offered, and with it whether send escapes the body.
  GVariant* answer(const std::string& method, GVariant* params, bool markup) {
    if (method == "GetCapabilities") {
      const gchar* with[] = {"body", "body-markup", nullptr};
      const gchar* plain[] = {"body", nullptr};
      return g_variant_new("(^as)", markup ? with : plain);
    }
    const gchar *app, *icon, *title, *body;
    guint32 replaces;
    GVariantIter *actions, *hints;
    gint32 timeout;
    // The &s format lends pointers into params, so the strings are copied into got_ before
    // returning; the two iterators are allocated by this call and have to be freed.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions,
                  &hints, &timeout);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard<std::mutex> g(mu_);
      got_.push_back({app, title, body});
    }
    cv_.notify_all();
    // send requires a reply of type (u) and ignores the number in it.
    return g_variant_new("(u)", 7u);
  }

  std::unique_ptr<BusPeer> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shown> got_;
};

class NotifyBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    if (!bus.ok()) GTEST_SKIP() << "no private message bus (dbus-daemon): " << bus.error().Text();
    bus_ = std::move(*bus);
    // getenv gives null for an unset variable; had_ keeps that apart from one set to an empty
    // string. The text is copied because setenv may invalidate the pointer.
    const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  std::unique_ptr<PrivateBus> bus_;
  std::string old_;
  bool had_ = false;
};

TEST_F(NotifyBus, ShownByTheNotificationService) {
  struct Case {
    const char* name;
    bool markup;
    const char* body;
    const char* want_body;
  };
  const Case cases[] = {
      {"plain service gets the text as it is", false, "a < b & c", "a < b & c"},
      {"markup service gets it escaped", true, "a < b & c", "a &lt; b &amp; c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a bus of its own, so each listener can claim the same name afresh. send looks
    // the address up on every call, which is why changing the variable here is enough.
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
    Listener l;
    Error started = l.Start((*bus)->Address(), c.markup);
    ASSERT_TRUE(started.ok()) << started.Text();
    std::vector<std::string> lines;
    Notifier n([&](std::string_view s) { lines.emplace_back(s); });
    n.Send("Pellix Files\nneeds you", c.body);
    ASSERT_TRUE(l.WaitFor(1)) << (lines.empty() ? "nothing logged" : lines[0]);
    auto got = l.Got();
    EXPECT_EQ(got[0].app, "Pellix Files");
    EXPECT_EQ(got[0].title, "Pellix Files needs you");
    EXPECT_EQ(got[0].body, c.want_body);
    EXPECT_FALSE(n.Broken());
    EXPECT_TRUE(lines.empty());
  }
}

// Nothing in the test has claimed the notification name yet, so the capability question in send
// has to fail and the first Send sets the broken flag.
TEST_F(NotifyBus, NoServiceMakesTheNotifierGiveUp) {
  std::vector<std::string> lines;
  Notifier n([&](std::string_view s) { lines.emplace_back(s); });
  n.Send("First", "Nobody listens.");
  EXPECT_TRUE(n.Broken());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("notifications are not available on this computer ("),
            std::string::npos);

  // A service that turns up later is not asked: the run has given up.
  Listener l;
  // The service comes up on the same bus, so an empty Got() below shows that the second Send did
  // not try it, not that it was out of reach.
  Error started = l.Start(bus_->Address(), false);
  ASSERT_TRUE(started.ok()) << started.Text();
  n.Send("Second", "Still nobody.");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "notification (not shown, this computer has no working notifications): Second \u2014 "
            "Still nobody.");
  EXPECT_TRUE(l.Got().empty());
}

}  // namespace
}  // namespace pellix::notify
