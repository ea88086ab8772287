// The Linux tray for real: a StatusNotifierItem registered with a tray host
// played by the test on a private message bus, over a private X display.
// Its properties and its exported menu are read back over the bus, and a
// click sent the way a tray host sends it reaches the action handler.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "notify/testing/desktop_posix.h"
#include "testsupport/wait.h"
#include "tray/controller.h"
#include "tray/controller_internal.h"

namespace pellix::tray {
namespace {

using namespace std::chrono_literals;
using notify::testing::BusPeer;
using notify::testing::PrivateBus;
using notify::testing::PrivateDisplay;

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The labels of the visible rows of a dbusmenu layout, and the id of the
// row with a given label.
void walkLayout(GVariant* node, std::vector<std::string>* labels,
                std::map<std::string, int>* ids) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  gboolean visible = TRUE;
  g_variant_lookup(props, "visible", "b", &visible);
  if (g_variant_lookup(props, "label", "&s", &label) && visible) {
    labels->push_back(label);
    (*ids)[label] = id;
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    walkLayout(child, labels, ids);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

TEST(StatusNotifierItem, RegistersShowsItsMenuAndTakesClicks) {
  auto display = PrivateDisplay::Start();
  if (!display.ok()) GTEST_SKIP() << "no private X display (Xvfb): " << display.error().Text();
  auto bus = PrivateBus::Start();
  if (!bus.ok()) GTEST_SKIP() << "no private message bus (dbus-daemon): " << bus.error().Text();
  std::string runtime = (std::filesystem::temp_directory_path() / "pellix-sni-XXXXXX").string();
  ASSERT_NE(mkdtemp(runtime.data()), nullptr);
  setEnv("DISPLAY", (*display)->Name());
  setEnv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address());
  setEnv("XDG_RUNTIME_DIR", runtime);
  setEnv("NO_AT_BRIDGE", "1");  // no accessibility bus of GTK's own

  auto peer = BusPeer::Connect((*bus)->Address());
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  std::mutex host_mu;
  std::condition_variable host_cv;
  std::string sender, item;
  ASSERT_TRUE(notify::testing::PlayTrayHost(**peer, [&](const std::string& s, const std::string& i) {
                std::lock_guard<std::mutex> g(host_mu);
                sender = s;
                item = i;
                host_cv.notify_all();
              }).ok());

  status::Status up;
  up.state = status::State::kUpToDate;
  up.message = "Up to date.";
  up.account = "ann@example.com";
  up.root = "/home/ann/Pellix Files";
  auto feed = std::make_shared<Latest<status::Status>>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions;
  bool ready = false;
  Options o;
  o.status = [&] { return up; };
  o.subscribe = [&] { return StatusFeed{feed, [feed] { feed->Close(); }}; };
  o.do_action = [&](const Action& a) {
    std::lock_guard<std::mutex> g(mu);
    actions.push_back(a);
    cv.notify_all();
  };
  o.rebuild = 10ms;
  o.on_ready = [&] {
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  };
  std::jthread tray([o] { tray::Run(o); });
  // Whatever fails below, the tray goes away before the thread is joined.
  struct quitter {
    ~quitter() { tray::Quit(); }
  } quit_at_end;
  {
    std::unique_lock<std::mutex> l(host_mu);
    ASSERT_TRUE(host_cv.wait_for(l, 30s, [&] { return !item.empty(); }))
        << "the tray never registered with the watcher";
  }
  std::string service = item[0] == '/' ? sender : item;
  std::string path = item[0] == '/' ? item : "/StatusNotifierItem";

  auto props = [&]() {
    Error err;
    auto p = notify::testing::StringProperties(**peer, service, path, "org.kde.StatusNotifierItem",
                                               &err);
    EXPECT_TRUE(err.ok()) << err.Text();
    return p;
  };
  // The first apply may still be on its way to the loop.
  auto waitProp = [&](const char* key, auto pred) {
    std::map<std::string, std::string> p;
    (void)testsupport::WaitUntil(
        [&] {
          p = props();
          return pred(p[key]);
        },
        20s);
    return p;
  };
  auto p = waitProp("Title", [](const std::string& t) { return t != "Pellix Files"; });
  EXPECT_EQ(p["Id"], "pellix-files");
  EXPECT_EQ(p["Status"], "Active");
  EXPECT_EQ(p["Category"], "ApplicationStatus");
  EXPECT_EQ(p["Title"], "Pellix Files \u2014 Up to date.");
  auto icons = detail::loadIcons();
  ASSERT_TRUE(icons.ok());
  EXPECT_EQ(readFile(p["IconThemePath"] + "/" + p["IconName"] + ".png"), (*icons)["idle"].regular);

  // The exported menu holds the visible rows in order. The menu object is
  // exported on the indicator's own loop, which may come a moment after the
  // item's properties on a busy machine.
  Error err;
  const gchar* all_props[] = {nullptr};
  std::vector<std::string> labels;
  std::map<std::string, int> ids;
  {
    GVariant* layout = nullptr;
    (void)testsupport::WaitUntil(
        [&] {
          err = Error();
          layout = (*peer)->Call(service, p["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, all_props), &err);
          return layout != nullptr;
        },
        20s);
    ASSERT_NE(layout, nullptr) << err.Text();
    GVariant* root = g_variant_get_child_value(layout, 1);
    walkLayout(root, &labels, &ids);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  std::vector<std::string> want = {"Up to date.",      "Open Pellix Files folder",
                                   "Open the website", "Sync now",
                                   "Pause syncing",    "Problems\u2026",
                                   "Choose folders\u2026", "Recent activity\u2026",
                                   "Settings\u2026",   "Sign out of ann@example.com",
                                   "Quit Pellix Files"};
  EXPECT_EQ(labels, want);

  // A click as the tray host sends it.
  GVariant* r = (*peer)->Call(service, p["Menu"], "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", ids["Sync now"], "clicked",
                                            g_variant_new_int32(0), 0u),
                              &err);
  ASSERT_NE(r, nullptr) << err.Text();
  g_variant_unref(r);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !actions.empty(); }));
    EXPECT_EQ(actions[0], "sync_now");
  }

  // A new status changes the icon and the title.
  status::Status off = up;
  off.state = status::State::kOffline;
  off.message = "Pellix Files cannot be reached.";
  feed->Put(off);
  p = waitProp("Title", [](const std::string& t) { return t.find("reached") != std::string::npos; });
  EXPECT_EQ(readFile(p["IconThemePath"] + "/" + p["IconName"] + ".png"),
            (*icons)["offline"].regular);

  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace pellix::tray
