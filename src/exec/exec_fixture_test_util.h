// What every executor test fixture shares, whichever service it runs
// against: per test a real sync folder, a real state store and a clock;
// Pass() runs a whole pass (scan, tree, plan, recovery, run) the way the
// engine does, against the client the fixture names.
#ifndef PELLIX_EXEC_EXEC_FIXTURE_TEST_UTIL_H_
#define PELLIX_EXEC_EXEC_FIXTURE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "exec/executor.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "state/store.h"
#include "testsupport/temp_dir.h"

namespace pellix::exec::testing {

// The number of operations of kind k in a plan.
inline int countKind(const plan::Plan& p, plan::OpKind k) {
  return static_cast<int>(std::count_if(p.ops.begin(), p.ops.end(),
                                        [&](const plan::Op& o) { return o.kind == k; }));
}

struct PassOutcome {
  plan::Plan plan;
  RunResult result;
  int recovered = 0;
};

class ExecFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The client the passes of this test use.
  virtual api::Client& Remote() = 0;

  // Settings for an executor of this test (the fixture's FS, client, store,
  // root; a clock an hour ahead, so every file is old enough to upload).
  Settings settings();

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

  // Local files, by sync path.
  std::string Abs(const std::string& path) const;
  void WriteLocal(const std::string& path, const std::string& content, int64_t age_seconds = 60);
  std::string ReadLocal(const std::string& path) const;
  bool LocalExists(const std::string& path) const;
  // The names directly inside a local folder, sorted.
  std::vector<std::string> LocalNames(const std::string& path = "") const;
  // The base as stored.
  state::Base StoredBase();

  std::unique_ptr<testsupport::TempDir> tmp_;  // the test's temporary folder
  std::string dir_;                            // its path
  std::string root_;  // the sync folder inside it
  std::unique_ptr<state::Store> store_;
  FakeClock clock_;
  state::Base base_;
  fsx::FS* fs_ = nullptr;
  std::vector<std::string> logs_;
  std::mutex log_mu_;
};

}  // namespace pellix::exec::testing

#endif  // PELLIX_EXEC_EXEC_FIXTURE_TEST_UTIL_H_
