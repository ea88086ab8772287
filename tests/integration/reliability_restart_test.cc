// Engines stopped at a bad moment and started again on the same settings,
// as after a crash or a kill: what one run left for the user is still there
// for the next.
#include "engine_rig.h"
#include "plan/model.h"

namespace pellix::engine::testing {
namespace {

bool heldQuestion(const plan::Status& s) {
  return s.state == plan::State::kAttention && s.attention == plan::Attention::kHeldDeletes &&
         !s.message.empty();
}

std::string idOf(EngineRig& rig, const std::string& path) {
  Result<localserver::testing::AdminTree> t = rig.srv().Tree(rig.account.workspace_id);
  if (!t.ok()) return {};
  const localserver::testing::AdminItem* item = t->Find(path);
  return item ? item->id : std::string();
}

// A run holds the deletion of many files for the user and ends; the files
// come back on the server before the next run. The hold outlives the run
// (only an answer ends it), so the next run asks the question again, also
// when its own passes find nothing more to delete, rather than showing
// "Starting…" or its last transfer for good.
TEST(Restart, AHeldDeletionIsAskedAgainAfterARestart) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  constexpr int kFiles = 30;  // above the smallest hold threshold
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(srv->PutFile(ws, "held/f" + std::to_string(i) + ".txt", "content " + std::to_string(i))
                    .ok());
  }
  ASSERT_TRUE(srv->PutFile(ws, "stays.txt", "stays").ok());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  const Side synced = rig.Local();

  std::string folder = idOf(rig, "held");
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(srv->DeleteItem(ws, folder).ok());
  rig.engine->SyncNow();
  plan::Status asked = rig.WaitFor(heldQuestion);
  ASSERT_TRUE(heldQuestion(asked)) << asked.message;
  ASSERT_TRUE(rig.engine->Close().ok());
  rig.engine.reset();

  ASSERT_TRUE(srv->MoveItem(ws, folder, "").ok());  // out of the trash again
  Result<std::unique_ptr<Engine>> e = Engine::New(rig.config());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  rig.engine = std::move(*e);
  rig.sub = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  rig.engine->SyncNow();
  (void)rig.WaitFor([](const plan::Status& s) { return s.last_sync != decltype(s.last_sync){}; });
  plan::Status again = rig.WaitFor(heldQuestion, std::chrono::seconds(10));
  EXPECT_TRUE(heldQuestion(again)) << plan::ToString(again.state) << ": " << again.message;
  EXPECT_GT(again.held_deletes, 0);
  EXPECT_EQ(rig.Local(), synced);

  // Putting them back ends the hold, and the folder is up to date again.
  ASSERT_TRUE(rig.engine->ResolveHeldDeletes(false).ok());
  plan::Status done = rig.SyncUntilUpToDate();
  EXPECT_EQ(done.held_deletes, 0);
  EXPECT_EQ(rig.Local(), synced);
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
}

}  // namespace
}  // namespace pellix::engine::testing
