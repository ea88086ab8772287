// How passes end against a real server: a server error backs off and a
// later pass clears it; storage full tries the trash once, then asks the
// user.
#include "engine_rig.h"

namespace pellix::engine::testing {
namespace {

TEST(EngineOutcome, AServerErrorBacksOffAndAGoodPassClearsIt) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  if (srv->attached()) GTEST_SKIP() << "faults would reach the other programs on a shared server";
  EngineRig rig(srv);
  rig.Start();
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(srv->SetFault("sync_tree:500*1").ok());
  rig.engine->SyncNow();
  plan::Status s =
      rig.WaitFor([](const plan::Status& st) { return st.state == plan::State::kOffline; });
  // The first failure waits between 2.5 and 5 seconds.
  EXPECT_TRUE(s.next_retry_in == "3s" || s.next_retry_in == "4s" || s.next_retry_in == "5s")
      << s.next_retry_in;
  EXPECT_FALSE(s.last_error.empty());
  s = rig.SyncUntilUpToDate();
  EXPECT_EQ(s.next_retry_in, "");
  EXPECT_EQ(s.last_error, "");
  (void)srv->ClearFaults();
}

TEST(EngineOutcome, StorageFullTriesTheTrashOnceThenAsks) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  std::vector<std::string> lines;
  std::mutex mu;
  rig.Start([&](Config& c) {
    c.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    };
  });
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(srv->SetQuota(rig.account.workspace_id, 10).ok());
  fs::path big = fs::path(rig.root()) / "big.bin";
  writeFile(big, std::string(1000, 'x'));
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rig.engine->SyncNow();
    plan::Status s = rig.WaitFor([](const plan::Status& st) {
      return st.state == plan::State::kAttention && st.attention == plan::Attention::kStorageFull;
    });
    EXPECT_EQ(s.message.rfind("Your Pellix Files storage is full", 0), 0u) << s.message;
  }
  int tried = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& l : lines) {
      if (l == "the Pellix Files trash was already empty, so no space could be freed") ++tried;
    }
  }
  EXPECT_EQ(tried, 1);
  EXPECT_EQ(rig.Remote().count("big.bin"), 0u);
  EXPECT_TRUE(fs::exists(big));
}

}  // namespace
}  // namespace pellix::engine::testing
