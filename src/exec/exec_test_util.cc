// The executor's test fixture (see exec_test_util.h).
#include "exec/exec_test_util.h"

#include <algorithm>

#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::exec::testing {

using localserver::testing::AdminItem;
using localserver::testing::AdminTree;
using localserver::testing::ServerProcess;
using localserver::testing::StartOptions;

// Runs one local server for the whole suite and gives each test its own user on it. The server
// starts before the first test; SetUp then makes the account, prepares the shared fixture and
// builds the client, which needs the account's token and workspace. When the server does not
// start, its error text is kept and the tests are skipped with it.
ServerProcess* ExecTest::server_ = nullptr;
std::string* ExecTest::start_error_ = nullptr;

void ExecTest::SetUpTestSuite() {
  if (server_ != nullptr) return;
  (void)PrivateDataHome();
  StartOptions o;
  o.args = {"--chunk-size=65536"};
  auto s = ServerProcess::Start(o);
  if (s.ok()) {
    // Ownership passes to the static pointer; TearDownTestSuite deletes it.
    server_ = s->release();
  } else {
    start_error_ = new std::string(s.error().Text());
  }
}

void ExecTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
  delete start_error_;
  start_error_ = nullptr;
}

void ExecTest::SetUp() {
  // Skipping here leaves the store unset, which the shared TearDown allows for.
  if (server_ == nullptr) GTEST_SKIP() << "no local server: " << (start_error_ ? *start_error_ : "");
  auto a = server_->CreateUser("", -1, true);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  acct_ = *a;
  ExecFixture::SetUp();
  // A failed ASSERT in the shared SetUp returns only from that function, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure()) return;
  client_ = newClient();
}

std::unique_ptr<api::HTTP> ExecTest::newClient(int max_retries) {
  api::HTTPOptions o;
  o.client.transport = api::NewPlatformTransport();
  o.base = server_->url();
  o.token = std::make_shared<api::StaticToken>(acct_.token);
  o.workspace_id = acct_.workspace_id;
  o.max_retries = max_retries;
  // Back-off waits would only slow the tests down.
  o.sleep = [](const Context&, std::chrono::nanoseconds) { return Error(); };
  auto h = api::New(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return std::move(*h);
}

std::string ExecTest::PutRemote(const std::string& path, const std::string& content, int64_t mtime_ms) {
  auto id = server_->PutFile(acct_.workspace_id, path, content, mtime_ms);
  EXPECT_TRUE(id.ok()) << id.error().Text();
  return id.ok() ? *id : std::string();
}

AdminTree ExecTest::RemoteTree() {
  auto t = server_->Tree(acct_.workspace_id);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return t.ok() ? *t : AdminTree{};
}

const AdminItem* ExecTest::RemoteItem(const AdminTree& t, const std::string& path) {
  return t.Find(path);
}

}  // namespace pellix::exec::testing
