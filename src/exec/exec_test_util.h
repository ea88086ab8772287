// The executor's test fixture: a local Pellix Files server shared by the
// test program, and per test a fresh account, a real sync folder, a real
// state store and a server client; Pass() runs a whole pass (scan, tree,
// plan, recovery, run) the way the engine does.
#ifndef PELLIX_EXEC_EXEC_TEST_UTIL_H_
#define PELLIX_EXEC_EXEC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "base/clock.h"
#include "exec/executor.h"
#include "local-server/testing/server_process.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "state/store.h"

namespace pellix::exec::testing {

struct PassOutcome {
  plan::Plan plan;
  RunResult result;
  int recovered = 0;
};

class ExecTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Settings for an executor of this test (the fixture's FS, client, store,
  // root; a clock an hour ahead, so every file is old enough to upload).
  Settings settings();
  // The client of this test's account; fresh ones for fault tests.
  std::unique_ptr<api::HTTP> newClient(int max_retries = 3);

  // Scan, tree, plan. Fails the test when the tree cannot be read.
  plan::Plan makePlan(plan::LocalSnapshot* local_out = nullptr,
                      plan::RemoteSnapshot* remote_out = nullptr);
  // A whole pass. `before_run` is called between planning and running (to
  // change things behind the plan's back); `tweak` adjusts the settings.
  PassOutcome Pass(const std::function<void()>& before_run = nullptr,
                   const std::function<void(Settings&)>& tweak = nullptr);
  // Runs hand-made operations (phases from their kinds when 0) against the
  // current server tree.
  RunResult RunOps(std::vector<plan::Op> ops, const std::function<void(Settings&)>& tweak = nullptr);
  // Passes until a plan has no work (at most `limit`); true when reached.
  bool Settle(int limit = 4);

  // Fault rules reach every program that uses the server: a server shared
  // with other test programs (the Wine run's) takes none.
  bool SharedServer() const { return server_->attached(); }
  static constexpr const char* kSharedServer =
      "fault rules on a server shared with other test programs would reach them too";

  // Local files, by sync path.
  std::string Abs(const std::string& path) const;
  void WriteLocal(const std::string& path, const std::string& content, int64_t age_seconds = 60);
  std::string ReadLocal(const std::string& path) const;
  bool LocalExists(const std::string& path) const;
  // The names directly inside a local folder, sorted.
  std::vector<std::string> LocalNames(const std::string& path = "") const;
  // Server files, by path.
  std::string PutRemote(const std::string& path, const std::string& content, int64_t mtime_ms = 0);
  localserver::testing::AdminTree RemoteTree();
  const localserver::testing::AdminItem* RemoteItem(const localserver::testing::AdminTree& t,
                                                   const std::string& path);
  // The base as stored.
  state::Base StoredBase();

  static localserver::testing::ServerProcess* server_;
  static std::string* start_error_;

  localserver::testing::Account acct_;
  std::string dir_;   // the test's temporary folder
  std::string root_;  // the sync folder inside it
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<api::HTTP> client_;
  FakeClock clock_;
  state::Base base_;
  fsx::FS* fs_ = nullptr;
  std::vector<std::string> logs_;
  std::mutex log_mu_;
};

}  // namespace pellix::exec::testing

#endif  // PELLIX_EXEC_EXEC_TEST_UTIL_H_
