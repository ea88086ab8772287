// An engine keeps a folder in two-way sync by itself: first sync of a
// nested server tree, then edits, renames, moves and deletions on each side
// and a conflict; after every step both sides agree and nothing is lost.
#include <functional>

#include "engine_rig.h"

namespace pellix::engine::testing {
namespace {

// The server's item at a path.
std::string idOf(EngineRig& rig, const std::string& path) {
  Result<localserver::testing::AdminTree> t = rig.srv().Tree(rig.account.workspace_id);
  EXPECT_TRUE(t.ok());
  if (!t.ok()) return "";
  const localserver::testing::AdminItem* item = t->Find(path);
  EXPECT_NE(item, nullptr) << path;
  return item ? item->id : "";
}

// Local writes get a modification time clearly in the past, so the
// executor's wait for a file to settle never holds them back.
void writeLocal(EngineRig& rig, const std::string& rel, const std::string& data) {
  fs::path p = fs::path(rig.root()) / rel;
  writeFile(p, data);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

TEST(EngineSync, TwoWaySyncStepByStep) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  ASSERT_TRUE(srv->PutFile(ws, "readme.txt", "hello").ok());
  ASSERT_TRUE(srv->PutFile(ws, "projects/alpha/plan.txt", "plan v1").ok());
  ASSERT_TRUE(srv->PutFile(ws, "projects/alpha/notes/n1.txt", "note one").ok());
  ASSERT_TRUE(srv->PutFile(ws, "projects/beta/b.txt", "bee").ok());
  ASSERT_TRUE(srv->MakeFolder(ws, "empty/inner").ok());

  rig.Start();
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    plan::Status s = rig.SyncUntilUpToDate();
    EXPECT_EQ(s.message, "Up to date.") << s.message;
    EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
    return s;
  };

  plan::Status first = agree("first sync");
  EXPECT_EQ(readFile(fs::path(rig.root()) / "projects/alpha/notes/n1.txt"), "note one");
  EXPECT_TRUE(fs::is_directory(fs::path(rig.root()) / "empty/inner"));
  EXPECT_TRUE(fs::exists(fs::path(rig.root()) / ".pellix-sync"));
  EXPECT_EQ(first.account, rig.account.email);
  // The first pass holds deletions; a second one makes the sync "done".
  agree("settled");

  // Each step changes both sides while no engine runs: a pass still under
  // way (the wake-up of a sync request behind the one waited for) would see
  // part of a change, end up to date, and end the wait of the step too.
  // An edit on each side.
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    writeLocal(rig, "readme.txt", "hello from the computer");
    ASSERT_TRUE(srv->PutFile(ws, "projects/beta/b.txt", "bee from the server").ok());
  }));
  agree("edits");
  EXPECT_EQ(readFile(fs::path(rig.root()) / "projects/beta/b.txt"), "bee from the server");

  // A rename and a move on each side.
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    fs::rename(fs::path(rig.root()) / "readme.txt", fs::path(rig.root()) / "README.md");
    fs::rename(fs::path(rig.root()) / "projects/beta/b.txt", fs::path(rig.root()) / "b-moved.txt");
    ASSERT_TRUE(srv->RenameItem(ws, idOf(rig, "projects/alpha/plan.txt"), "plan-renamed.txt").ok());
    ASSERT_TRUE(
        srv->MoveItem(ws, idOf(rig, "projects/alpha/notes"), idOf(rig, "projects/beta")).ok());
  }));
  agree("renames and moves");
  EXPECT_TRUE(fs::exists(fs::path(rig.root()) / "projects/alpha/plan-renamed.txt"));
  EXPECT_TRUE(fs::exists(fs::path(rig.root()) / "projects/beta/notes/n1.txt"));
  EXPECT_NE(rig.Remote().count("README.md"), 0u);
  EXPECT_NE(rig.Remote().count("b-moved.txt"), 0u);

  // A deletion on each side, well below the hold thresholds.
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    fs::remove(fs::path(rig.root()) / "b-moved.txt");
    ASSERT_TRUE(srv->DeleteItem(ws, idOf(rig, "projects/alpha/plan-renamed.txt")).ok());
  }));
  agree("deletions");
  EXPECT_EQ(rig.Remote().count("b-moved.txt"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(rig.root()) / "projects/alpha/plan-renamed.txt"));

  // Both sides change one file: both versions are kept.
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    writeLocal(rig, "README.md", "computer version");
    ASSERT_TRUE(srv->PutFile(ws, "README.md", "server version").ok());
  }));
  rig.SyncUntilUpToDate();
  // The conflicted copy is new on this computer; the next pass uploads it.
  agree("conflict");
  bool computer_kept = false, server_kept = false;
  for (const auto& [path, v] : rig.Local()) {
    if (v == "=computer version") computer_kept = true;
    if (v == "=server version") server_kept = true;
  }
  EXPECT_TRUE(computer_kept);
  EXPECT_TRUE(server_kept);
  EXPECT_FALSE(rig.engine->RecentActivity().empty());
}

// The count shown after a pass includes the files that pass synced.
TEST(EngineSync, SyncedCountIncludesThisPass) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  ASSERT_TRUE(srv->PutFile(rig.account.workspace_id, "a.txt", "a").ok());
  rig.Start();
  plan::Status first = rig.SyncUntilUpToDate();
  EXPECT_EQ(first.synced_files, 1);
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    writeLocal(rig, "b.txt", "b");
    writeLocal(rig, "c/d.txt", "d");
  }));
  plan::Status s = rig.WaitFor([&](const plan::Status& st) {
    return st.state == plan::State::kUpToDate && st.last_sync > first.last_sync;
  });
  EXPECT_EQ(s.synced_files, 3);
  EXPECT_NE(rig.Remote().count("c/d.txt"), 0u);
}

TEST(EngineSync, AnUnchangedPollDoesNotScan) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  ASSERT_TRUE(srv->PutFile(rig.account.workspace_id, "a.txt", "a").ok());
  // Polls come quickly here; a local change without a scan request stays
  // unseen until something asks for a scan.
  rig.Start([](Config& c) { c.poll_interval = std::chrono::milliseconds(50); });
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  auto polls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto before = rig.engine->Status().last_sync;
      rig.WaitFor([&](const plan::Status& s) { return s.last_sync > before; });
    }
  };
  // A scan asked for while a poll ran is served by the pass after it.
  polls(2);
  writeLocal(rig, "new.txt", "only local");
  polls(2);
  EXPECT_EQ(rig.Remote().count("new.txt"), 0u);
  // The second pass after the request began after it.
  rig.engine->SyncNow();
  polls(2);
  EXPECT_NE(rig.Remote().count("new.txt"), 0u);
}

TEST(EngineSync, SignedOutAndPausedEnginesStayPut) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  rig.Start();
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(rig.engine->Pause().ok());
  rig.engine->SyncNow();
  rig.engine->SyncNow();
  EXPECT_EQ(rig.engine->Status().state, plan::State::kPaused);
  ASSERT_TRUE(rig.engine->Resume().ok());
  rig.WaitFor([](const plan::Status& s) { return s.state == plan::State::kUpToDate; });
  ASSERT_TRUE(rig.engine->SignOut(Context::Background()).ok());
  EXPECT_EQ(rig.engine->Status().state, plan::State::kSignedOut);
  rig.engine->SyncNow();
  plan::Status s = rig.WaitFor(
      [](const plan::Status& st) { return st.message == "Sign in to start syncing."; });
  EXPECT_EQ(s.attention, plan::Attention::kSignedOut);
  // The device token was revoked on the server.
  Result<api::SignInResult> again = api::PairingSignIn(
      Context::Background(), srv->url(), srv->PairingCode(rig.account.user_id).value_or(""),
      "test device", api::HTTPClient{api::NewPlatformTransport()}, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_TRUE(rig.engine->AdoptSignIn(Context::Background(), *again).ok());
  rig.SyncUntilUpToDate();
}

}  // namespace
}  // namespace pellix::engine::testing

namespace pellix::engine::testing {
namespace {

TEST(EngineSync, ManyDeletionsWaitForTheUser) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(srv->PutFile(rig.account.workspace_id, "many/f" + std::to_string(i) + ".txt",
                             "content " + std::to_string(i))
                    .ok());
  }
  rig.Start();
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  Side remote = rig.Remote();
  auto held = [&] {
    ASSERT_NO_FATAL_FAILURE(
        rig.ChangeWhileStopped([&] { fs::remove_all(fs::path(rig.root()) / "many"); }));
    plan::Status s = rig.WaitFor([](const plan::Status& st) {
      return st.state == plan::State::kAttention && st.attention == plan::Attention::kHeldDeletes;
    });
    EXPECT_EQ(s.message,
              "30 files are gone from this computer. Remove them from Pellix Files too, or put "
              "them back?");
    EXPECT_EQ(s.held_file_count, 30);
    EXPECT_EQ(rig.Remote(), remote);
  };
  held();
  // Put back: the next pass copies them back from the server.
  ASSERT_TRUE(rig.engine->ResolveHeldDeletes(false).ok());
  rig.SyncUntilUpToDate();
  EXPECT_EQ(rig.LocalAsRemote(), remote);
  held();
  // Confirm: the next pass removes them on the server too.
  ASSERT_TRUE(rig.engine->ResolveHeldDeletes(true).ok());
  rig.SyncUntilUpToDate();
  EXPECT_EQ(rig.Remote().count("many/f0.txt"), 0u);
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
  EXPECT_EQ(rig.engine->Status().held_deletes, 0);
}

}  // namespace
}  // namespace pellix::engine::testing
