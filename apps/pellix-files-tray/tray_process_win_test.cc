// pellix-files-tray.exe on a Wine desktop against the local server (the one
// the Wine test run shares, PELLIX_TEST_SERVER_URL): signed in with a
// pairing code, it syncs a file, shows its icon through the shell, and
// stops when its tray window is asked to. test-wine-desktop runs it inside
// a virtual desktop with a taskbar; elsewhere it skips.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "local-server/testing/server_process.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "tray_process_test_util.h"

namespace pellix::trayapp {
namespace {

using namespace std::chrono_literals;

TEST(WineDesktop, TrayProgramSyncsAndShowsItsIcon) {
  if (!std::getenv("PELLIX_TRAY_DESKTOP")) {
    GTEST_SKIP() << "needs a desktop with a taskbar; src/tray/test-wine-desktop runs it";
  }
  auto server = localserver::testing::ServerProcess::Start();
  if (!server.ok()) GTEST_SKIP() << "no local server: " << server.error().Text();
  auto account = (*server)->CreateUser();
  ASSERT_TRUE(account.ok()) << account.error().Text();
  ASSERT_TRUE((*server)->PutFile(account->workspace_id, "hello.txt", "hello from the server").ok());

  testsupport::TempDir dir;
  const std::string cfg = dir.Join("config"), root = dir.Join("Pellix Files"),
                    log = dir.Join("tray.log");
  ASSERT_NO_FATAL_FAILURE(
      testing::SignInWithCode((*server)->url(), account->pairing_code, "Wine PC", cfg, root));

  testsupport::ChildOptions o;
  o.args = {PELLIX_TRAY_EXE};
  o.env = {{"PELLIX_SERVER", (*server)->url()}, {"PELLIX_CONFIG_DIR", cfg},
           {"PELLIX_SYNC_ROOT", root}, {"PELLIX_LOG", log}, {"PELLIX_NO_KEYRING", "1"},
           {"PELLIX_UPDATE_URL", (*server)->url() + "/desktop/latest.json"}};
  auto tray = testsupport::Child::Start(o);
  ASSERT_TRUE(tray.ok()) << tray.error().Text();

  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return testsupport::Exists(root + "\\hello.txt") &&
               testsupport::ReadFile(root + "\\hello.txt") == "hello from the server";
      },
      60s))
      << "the file did not arrive";
  HWND w = nullptr;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (w = FindWindowW(L"PellixFilesTray", nullptr)) != nullptr; }, 30s));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = w;
  nid.uID = 1;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE; }, 20s))
      << "the shell does not have the tray icon";

  // The tray window's own quit request, as the menu's Quit row leads to.
  PostMessageW(w, WM_APP + 3, 0, 0);
  std::optional<int> code = (*tray)->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the tray did not stop";
  EXPECT_EQ(*code, 0);
  std::string text = testsupport::ReadFile(log);
  for (const char* line : {"the tray icon is up", "the tray icon is going away", " stopped"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nlog:\n" << text;
  }
}

}  // namespace
}  // namespace pellix::trayapp
