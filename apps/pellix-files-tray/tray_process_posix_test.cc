// pellix-files-tray as a user runs it: against the local server, signed in
// with a pairing code, on a private X display with a tray host played on a
// private message bus. It syncs a folder, its icon goes from syncing to
// idle, a second copy refuses to start, and a terminate request stops it
// cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "local-server/testing/server_process.h"
#include "notify/testing/desktop_posix.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "tray/controller_internal.h"
#include "tray_process_test_util.h"

namespace pellix::trayapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using notify::testing::BusPeer;

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The tray program with extra environment variables ("NAME=value"), its
// output appended to `output`; it ends with the test program.
Result<std::unique_ptr<testsupport::Child>> startTray(const std::vector<std::string>& env,
                                                     const std::string& output) {
  testsupport::ChildOptions o;
  o.args = {PELLIX_TRAY_EXE};
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    o.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  o.output = testsupport::ChildOptions::Output::kAppendFile;
  o.output_file = output;
  o.end_with_parent = true;
  return testsupport::Child::Start(o);
}

TEST(TrayProgram, SyncsShowsIdleRefusesASecondCopyAndStops) {
  auto display = notify::testing::PrivateDisplay::Start();
  if (!display.ok()) GTEST_SKIP() << "no private X display (Xvfb): " << display.error().Text();
  auto bus = notify::testing::PrivateBus::Start();
  if (!bus.ok()) GTEST_SKIP() << "no private message bus: " << bus.error().Text();
  auto server = localserver::testing::ServerProcess::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto account = (*server)->CreateUser();
  ASSERT_TRUE(account.ok()) << account.error().Text();
  ASSERT_TRUE((*server)->PutFile(account->workspace_id, "hello.txt", "hello from the server").ok());

  testsupport::TempDir dir;
  const std::string tmp = dir.Path();
  const std::string cfg = tmp + "/config", root = tmp + "/Pellix Files", log = tmp + "/tray.log";
  fs::create_directories(tmp + "/runtime");

  // Signed in with a pairing code, as the console program would leave it.
  ASSERT_NO_FATAL_FAILURE(
      testing::SignInWithCode((*server)->url(), account->pairing_code, "Test PC", cfg, root));
  // The first look at the server tree waits, so the syncing icon shows.
  ASSERT_TRUE((*server)->SetFault("sync_tree:slow=4000*1").ok());

  auto peer = BusPeer::Connect((*bus)->Address());
  ASSERT_TRUE(peer.ok());
  std::mutex mu;
  std::condition_variable cv;
  std::string sender, item;
  ASSERT_TRUE(notify::testing::PlayTrayHost(**peer, [&](const std::string& s, const std::string& i) {
                std::lock_guard<std::mutex> g(mu);
                sender = s;
                item = i;
                cv.notify_all();
              }).ok());

  const std::vector<std::string> env = {
      "PELLIX_SERVER=" + (*server)->url(), "PELLIX_CONFIG_DIR=" + cfg, "PELLIX_SYNC_ROOT=" + root,
      "PELLIX_LOG=" + log, "PELLIX_NO_KEYRING=1", "DISPLAY=" + (*display)->Name(),
      "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(), "XDG_RUNTIME_DIR=" + tmp + "/runtime",
      "XDG_CONFIG_HOME=" + tmp + "/xdg", "NO_AT_BRIDGE=1", "PELLIX_UPDATE_URL=" + (*server)->url() + "/desktop/latest.json"};
  auto tray = startTray(env, tmp + "/out.txt");
  ASSERT_TRUE(tray.ok()) << tray.error().Text();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return !item.empty(); }))
        << "the tray never registered; log:\n"
        << readFile(log) << "output:\n"
        << readFile(tmp + "/out.txt");
  }
  const std::string path = item[0] == '/' ? item : "/StatusNotifierItem";
  auto icons = tray::detail::loadIcons();
  ASSERT_TRUE(icons.ok());

  // Every icon the item shows, until it shows idle.
  std::vector<std::string> seen;
  (void)testsupport::WaitUntil([&] {
    Error err;
    auto p = notify::testing::StringProperties(**peer, sender, path, "org.kde.StatusNotifierItem", &err);
    std::string bytes = readFile(p["IconThemePath"] + "/" + p["IconName"] + ".png");
    std::string word;
    for (const auto& [w, set] : *icons) {
      if (set.regular == bytes) word = w;
    }
    if (!word.empty() && (seen.empty() || seen.back() != word)) seen.push_back(word);
    return word == "idle";
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "syncing");
  EXPECT_EQ(seen.back(), "idle") << "log:\n" << readFile(log);
  EXPECT_EQ(readFile(root + "/hello.txt"), "hello from the server");

  // A second copy on the same settings folder stops at once.
  auto second = startTray(env, tmp + "/out2.txt");
  ASSERT_TRUE(second.ok());
  auto status = (*second)->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the second copy kept running";
  EXPECT_EQ(*status, 1);

  ASSERT_TRUE((*tray)->Terminate());
  status = (*tray)->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the tray did not stop";
  EXPECT_EQ(*status, 0);
  std::string text = readFile(log);
  for (const char* line :
       {"pellix-files-tray 1.0.1 starting; server ", "the tray icon is up",
        "another copy of Pellix Files is already running; this one is stopping",
        "stopping (signal)", "the tray icon is going away", " stopped\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nlog:\n" << text;
  }
  // Start at sign-in is turned on once after the first sign-in, for this
  // program with what this start was given: the environment is gone by the
  // next sign-in.
  const std::string entry = readFile(tmp + "/xdg/autostart/pellix-files-tray.desktop");
  const std::string exe = fs::canonical(PELLIX_TRAY_EXE).string();
  EXPECT_NE(entry.find("\nExec=" + autostart::DesktopExec(exe, {"-server", (*server)->url(),
                                                                "-config-dir", cfg, "-no-keyring"}) +
                       "\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nTryExec=" + exe + "\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace pellix::trayapp
