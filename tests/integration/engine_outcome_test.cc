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

// A pass that leaves work for another go promises the next one after the
// back-off ("trying again in 3s"); the loop keeps that promise when the
// back-off ends on the engine's clock, without waiting for a poll (an hour
// here). The file stays too new to upload on the fake clock, so every pass
// skips it and backs off again.
TEST(EngineOutcome, TheRetryComesWhenTheBackoffEnds) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  writeFile(fs::path(rig.root()) / "new.txt", "still being written");
  rig.Start([&](Config& c) {
    c.clock = clock;
    c.stable_age = std::chrono::hours(1);
  });
  auto retrying = [](const plan::Status& s) {
    return s.state == plan::State::kSyncing &&
           s.message.rfind("Some items still need another go; trying again in ", 0) == 0;
  };
  plan::Status first = rig.WaitFor(retrying);
  ASSERT_TRUE(retrying(first)) << first.message;
  ASSERT_FALSE(first.next_retry_in.empty());
  clock->Advance(std::chrono::seconds(5));  // the longest first back-off
  plan::Status second = rig.WaitFor(
      [&](const plan::Status& s) { return retrying(s) && s.last_sync > first.last_sync; },
      std::chrono::seconds(30));
  EXPECT_GT(second.last_sync, first.last_sync) << second.message;
  EXPECT_EQ(rig.Remote().count("new.txt"), 0u);
}

// A notifier that watches nothing: it cannot start, or every folder is past
// the system's limit.
class RefusingNotifier : public Notifier {
 public:
  Error Add(const std::string& dir) override {
    return Error::Wrap(Error::New("no space left on device"), kErrWatchLimit, "watch " + dir);
  }
  void Close() override {}
};

// The watcher's notices hold as long as the loop runs without a full
// watcher, so every pass lists them again: a pass's own problem list never
// hides them.
TEST(EngineOutcome, WatcherNoticesStayOnEveryPass) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  struct Case {
    const char* name;
    bool starts;
    const char* notice;
  } cases[] = {
      {"could not start", false,
       "Changes will be noticed within 1h0m0s rather than straight away, because this computer "
       "would not let Pellix Files watch the folder."},
      {"watch limit", true,
       "Some changes will be noticed within 1h0m0s rather than straight away, because this "
       "computer limits how many folders Pellix Files may watch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(srv);
    rig.Start([&](Config& cfg) {
      cfg.watch = true;
      cfg.watch_notifier = [&](NotifierSink) -> Result<std::unique_ptr<Notifier>> {
        if (!c.starts) return Error::New("start watching for changes: too many open files");
        return std::unique_ptr<Notifier>(std::make_unique<RefusingNotifier>());
      };
    });
    for (int pass = 0; pass < 2; ++pass) {
      plan::Status s = rig.SyncUntilUpToDate();
      EXPECT_EQ(s.message, "Up to date, with 1 item that needs attention.");
      std::vector<plan::Problem> problems = rig.engine->Problems();
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].message, c.notice);
      EXPECT_EQ(problems[0].kind, plan::ProblemKind::kSkipped);
      EXPECT_TRUE(problems[0].retrying);
    }
  }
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
