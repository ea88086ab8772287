// Engines stopped at a bad moment and started again on the same settings,
// as after a crash or a kill: what one run left for the user is still there
// for the next.
#include "engine_rig.h"
#include "plan/model.h"
#include "state/store.h"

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

// Starts a fresh engine on the rig's settings and waits for its first pass.
void restart(EngineRig& rig) {
  if (rig.engine) {
    ASSERT_TRUE(rig.engine->Close().ok());
  }
  rig.engine.reset();
  Result<std::unique_ptr<Engine>> e = Engine::New(rig.config());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  rig.engine = std::move(*e);
  rig.sub = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  rig.engine->SyncNow();
  (void)rig.WaitFor([](const plan::Status& s) { return s.last_sync != decltype(s.last_sync){}; });
}

// A run holds the deletion of many files for the user and ends; the files
// come back on the server before the next run. The hold outlives the run
// (only an answer ends it), so the next run asks the same question again,
// with the same count of files, also when its own passes find nothing more
// to delete, rather than showing "Starting…" or its last transfer for good;
// so does a run on settings stored before the counts were kept.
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
  EXPECT_EQ(asked.held_file_count, kFiles);
  ASSERT_TRUE(rig.engine->Close().ok());
  rig.engine.reset();

  ASSERT_TRUE(srv->MoveItem(ws, folder, "").ok());  // out of the trash again
  for (bool stored_counts : {true, false}) {
    SCOPED_TRACE(stored_counts ? "counts stored" : "a record without counts");
    if (!stored_counts) {
      ASSERT_TRUE(rig.engine->Close().ok());
      Result<state::OpenResult> st = state::Store::Open(rig.configDir() + "/sync.db");
      ASSERT_TRUE(st.ok()) << st.error().Text();
      ASSERT_TRUE(st->store
                      ->UpdateMeta([](state::Meta& m) {
                        m.held_file_count = 0;
                        m.held_local_file_count = 0;
                      })
                      .ok());
      ASSERT_TRUE(st->store->Close().ok());
    }
    ASSERT_NO_FATAL_FAILURE(restart(rig));
    plan::Status again = rig.WaitFor(heldQuestion, std::chrono::seconds(10));
    EXPECT_TRUE(heldQuestion(again)) << plan::ToString(again.state) << ": " << again.message;
    EXPECT_EQ(again.message, asked.message);
    EXPECT_EQ(again.held_file_count, asked.held_file_count);
    EXPECT_GT(again.held_deletes, 0);
    EXPECT_EQ(rig.Local(), synced);
  }

  // Putting them back ends the hold, and the folder is up to date again.
  ASSERT_TRUE(rig.engine->ResolveHeldDeletes(false).ok());
  plan::Status done = rig.SyncUntilUpToDate();
  EXPECT_EQ(done.held_deletes, 0);
  EXPECT_EQ(rig.Local(), synced);
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
}

}  // namespace
}  // namespace pellix::engine::testing
