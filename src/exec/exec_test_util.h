// The executor's test fixture against the service itself: a local Pellix
// Files server shared by the test program, and per test a fresh account
// and a server client, beside what every executor fixture has (a real
// sync folder, a real state store; exec_fixture_test_util.h).
#ifndef PELLIX_EXEC_EXEC_TEST_UTIL_H_
#define PELLIX_EXEC_EXEC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "exec/exec_fixture_test_util.h"
#include "local-server/testing/server_process.h"

namespace pellix::exec::testing {

class ExecTest : public ExecFixture {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  api::Client& Remote() override { return *client_; }
  // The client of this test's account; fresh ones for fault tests.
  std::unique_ptr<api::HTTP> newClient(int max_retries = 3);

  // Fault rules reach every program that uses the server: a server shared
  // with other test programs (the Wine run's) takes none.
  bool SharedServer() const { return server_->attached(); }
  static constexpr const char* kSharedServer =
      "fault rules on a server shared with other test programs would reach them too";

  // Server files, by path.
  std::string PutRemote(const std::string& path, const std::string& content, int64_t mtime_ms = 0);
  localserver::testing::AdminTree RemoteTree();
  const localserver::testing::AdminItem* RemoteItem(const localserver::testing::AdminTree& t,
                                                   const std::string& path);

  static localserver::testing::ServerProcess* server_;
  static std::string* start_error_;

  localserver::testing::Account acct_;
  std::unique_ptr<api::HTTP> client_;
};

}  // namespace pellix::exec::testing

#endif  // PELLIX_EXEC_EXEC_TEST_UTIL_H_
