/*
 * Drives one ServerProcess through its whole life: start, admin calls, fault rules, restart,
 * reset. Admin calls on the process object set up accounts and files, while TestClient sends
 * requests to the same URL, so each side can confirm what the other did. The steps build on one
 * another: the account's token and workspace serve all later checks, and Reset comes last because
 * it invalidates that token.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "local-server/testing/server_process.h"

#include "local-server/test_client.h"

namespace pellix::localserver {
namespace {

// True on the build whose ServerProcess can only attach (Windows).
bool HasWindowsOnlyAttach() {
  // Starts with default options, so a failure here can't come from the caller's arguments. The
  // match relies on the variable name appearing in the error that the Windows spawn() returns.
  auto sp = testing::ServerProcess::Start();
  return !sp.ok() && sp.error().Text().find("PELLIX_TEST_SERVER_URL") != std::string::npos;
}

// Runs against a started server on Linux, and under Wine against the server
// that PELLIX_TEST_SERVER_URL names.
TEST(ServerProcessTest, StartsServerAndDrivesIt) {
  auto sp = testing::ServerProcess::Start(
      {.args = {"--chunk-size=65536", "--fault", "app_config:500"}, .demo = true});
  // Any other start failure falls through to the assertion below and fails the test.
  if (!sp.ok() && !std::getenv("PELLIX_TEST_SERVER_URL") && HasWindowsOnlyAttach()) {
    GTEST_SKIP() << sp.error().Text();
  }
  ASSERT_TRUE(sp.ok()) << sp.error().Text();
  testing::ServerProcess& s = **sp;
  EXPECT_EQ(s.url().rfind("http://127.0.0.1:", 0), 0u);

  TestClient c(s.url());
  if (!s.attached()) {
    // The rule fires once: the first call gets 500, the second succeeds.
    EXPECT_EQ(c.Call("app_config").status, 500) << "the --fault rule";
    EXPECT_TRUE(c.Call("app_config").ok());
    ASSERT_FALSE(s.pairing_code().empty());
    Answer t = c.Call("mobile_token", {{"grant_type", "pairing"}, {"code", s.pairing_code()}});
    ASSERT_TRUE(t.ok()) << t.text;
  }

  auto acct = s.CreateUser("", -1, true);
  ASSERT_TRUE(acct.ok()) << acct.error().Text();
  auto id = s.PutFile(acct->workspace_id, "A/B/c.txt", "content");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto folder = s.MakeFolder(acct->workspace_id, "Z");
  ASSERT_TRUE(folder.ok());
  // The id stays valid across move and rename: A/B/c.txt becomes Z/c.txt, then Z/d.txt.
  ASSERT_TRUE(s.MoveItem(acct->workspace_id, *id, *folder).ok());
  ASSERT_TRUE(s.RenameItem(acct->workspace_id, *id, "d.txt").ok());
  auto tree = s.Tree(acct->workspace_id);
  ASSERT_TRUE(tree.ok());
  const testing::AdminItem* it = tree->Find("Z/d.txt");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->sha256, Sha256Hex("content"));
  ASSERT_TRUE(s.DeleteItem(acct->workspace_id, *id).ok());
  // Tree() returns a snapshot, so it is fetched again after each change.
  tree = s.Tree(acct->workspace_id);
  ASSERT_NE(tree->Find("Deleted files/d.txt"), nullptr);
  EXPECT_TRUE(tree->Find("Deleted files/d.txt")->in_trash);
  ASSERT_TRUE(s.PutFile(acct->workspace_id, "Deleted files/old/e.txt", "e").ok());
  tree = s.Tree(acct->workspace_id);
  ASSERT_NE(tree->Find("Deleted files/old/e.txt"), nullptr);
  EXPECT_TRUE(tree->Find("Deleted files/old/e.txt")->in_trash) << "put below the trash is trashed";
  EXPECT_TRUE(tree->Find("Deleted files/old")->in_trash);

  TestClient u(s.url(), acct->token);
  ASSERT_TRUE(s.SetFault("sync_tree:500").ok());
  EXPECT_EQ(u.Call("sync_tree").status, 500);
  EXPECT_TRUE(u.Call("sync_tree").ok());
  EXPECT_FALSE(s.SetFault("sync_tree:bogus").ok());

  if (s.attached()) return;  // a shared server is neither restarted nor reset
  ASSERT_TRUE(s.Restart().ok());
  TestClient again(s.url(), acct->token);
  EXPECT_TRUE(again.Call("sync_tree").ok()) << "tokens survive a restart";

  ASSERT_TRUE(s.Reset().ok());
  // Same client and URL as before the reset, so the 401 shows the token is gone.
  EXPECT_EQ(again.Call("sync_tree").status, 401);
}

}  // namespace
}  // namespace pellix::localserver
