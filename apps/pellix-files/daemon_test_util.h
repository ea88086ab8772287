// Test fixture: the console program's daemon as a real process against one
// local Pellix Files server per test suite, a fresh account and folder per
// test, and further invocations of the program steering it.
#ifndef PELLIX_APPS_PELLIX_FILES_DAEMON_TEST_UTIL_H_
#define PELLIX_APPS_PELLIX_FILES_DAEMON_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "child_test_util.h"
#include "fsx/fs.h"
#include "local-server/testing/server_process.h"
#include "testsupport/temp_dir.h"

namespace pellix::cli::testing {

class DaemonFixture : public ::testing::Test {
 protected:
  using Account = localserver::testing::Account;
  using ServerProcess = localserver::testing::ServerProcess;

  static void SetUpTestSuite() {
    Result<std::unique_ptr<ServerProcess>> s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    dir_ = tmp_.Path();
    Result<Account> a = server_->CreateUser();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    account_ = a.value();
  }
  void TearDown() override { daemon_.reset(); }

  std::string root() const { return (dir_ / "folder").string(); }
  std::string settings() const { return (dir_ / "settings").string(); }
  std::filesystem::path handshake() const { return dir_ / "settings" / "control.json"; }
  std::string daemonOutput() const { return testsupport::ReadFile((dir_ / "daemon.out").string()); }

  EnvVars env() const {
    EnvVars e = {{"PELLIX_SERVER", server_->url()},
                 {"PELLIX_SYNC_ROOT", root()},
                 {"PELLIX_CONFIG_DIR", settings()},
                 {"PELLIX_NO_KEYRING", "1"},
                 {"PELLIX_LOG", (dir_ / "log.txt").string()}};
    // Linux: the daemon trashes into a private folder, never the user's own
    // trash. Under Wine the test script has already done so for the whole
    // run.
    if (fsx::RealFs().OS() != pathx::OS::kWindows) {
      e.push_back({"XDG_DATA_HOME", (dir_ / "data").string()});
    }
    return e;
  }

  ChildResult cli(const std::vector<std::string>& args) {
    ChildResult r = RunChild(CliProgram(), args, env());
    EXPECT_EQ(r.failure, "");
    return r;
  }

  void signIn() {
    ChildResult r = cli({"signin", "--code", account_.pairing_code});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Signed in as " + account_.email + ". The folder is " + root() +
                         ".\nStart syncing with: pellix-files run\n");
  }

  void startDaemon() {
    std::string failure;
    daemon_ = BackgroundChild::Start(CliProgram(), {"run"}, env(),
                                     (dir_ / "daemon.out").string(), &failure);
    ASSERT_NE(daemon_, nullptr) << failure;
  }

  // Asks the daemon for its status until `want` holds of its "status"
  // object, for up to a minute; the last status seen. Keys whose value is
  // empty are left out of the status, so `want` reads them with a default.
  Json waitForStatus(const std::function<bool(const Json&)>& want) {
    Json last;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      ChildResult r = cli({"status", "--json"});
      Result<Json> j = ParseJson(r.out);
      if (r.exitCode == 0 && j.ok() && j.value().value("running", false)) {
        last = j.value().value("status", Json::object());
        if (want(last)) return last;
      }
      if (daemon_ && daemon_->Wait(std::chrono::milliseconds(200)) != -1) {
        ADD_FAILURE() << "the daemon ended: " << daemonOutput();
        return last;
      }
    }
    ADD_FAILURE() << "gave up waiting; last status " << last.dump();
    return last;
  }

  static bool upToDate(const Json& s) { return s.value("state", "") == "up_to_date"; }

  static inline ServerProcess* server_ = nullptr;
  testsupport::TempDir tmp_;
  std::filesystem::path dir_;
  Account account_;
  std::unique_ptr<BackgroundChild> daemon_;
};

}  // namespace pellix::cli::testing

#endif  // PELLIX_APPS_PELLIX_FILES_DAEMON_TEST_UTIL_H_
