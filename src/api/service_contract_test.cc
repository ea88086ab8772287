// The service contract over the in-process double and over the local
// server, reached through the same client interface: the HTTP client for
// the server, the double's own client for the double.
#include "api/testing/service_contract.h"

#include "api/http.h"
#include "api/testing/service_double.h"
#include "local-server/testing/server_process.h"

namespace pellix::api::testing {
namespace {

using localserver::testing::ServerProcess;

// The clients get a raw pointer to the double, so the copy of svc in cleanup is what keeps it
// alive once this lambda returns. The fixture's TearDown resets both clients before it calls
// cleanup, so neither outlives the double.
ServiceFactory doubleFactory() {
  return ServiceFactory{"Double", [] {
                          ServiceUnderTest t;
                          auto svc = std::make_shared<ServiceDouble>();
                          t.client = std::make_unique<DoubleClient>(svc.get());
                          t.other = std::make_unique<DoubleClient>(svc.get());
                          t.cleanup = [svc]() mutable { svc.reset(); };
                          return t;
                        }};
}

// One server for the whole program, started on first use and stopped when
// the tests end; under Wine the one the test run shares.
std::string server_error;
ServerProcess* server = nullptr;
// Set before the start is attempted, so a failed start is not repeated for each test; server_error
// keeps the reason for later calls.
bool server_tried = false;

ServerProcess* localServer(std::string* why) {
  if (!server_tried) {
    server_tried = true;
    auto s = ServerProcess::Start();
    if (s.ok()) {
      server = s->release();
    } else {
      server_error = s.error().Text();
    }
  }
  *why = server_error;
  return server;
}

class StopServer : public ::testing::Environment {
 public:
  // Owns what localServer released from its smart pointer. With no server started the pointer is
  // null and the delete does nothing.
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
// The variable exists for its initialiser, which registers the environment before main runs;
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const stop_server =
    ::testing::AddGlobalTestEnvironment(new StopServer);

// Null when the client cannot be made, with the failure already recorded; the fixture's SetUp then
// stops the test at its null check.
std::unique_ptr<Client> httpClient(const ServerProcess& s, const std::string& token,
                                   const std::string& ws) {
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = s.url();
  o.token = std::make_shared<StaticToken>(token);
  o.workspace_id = ws;
  o.max_retries = 0;
  auto h = New(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return h.ok() ? std::unique_ptr<Client>(std::move(*h)) : nullptr;
}

ServiceFactory localServerFactory() {
  return ServiceFactory{"LocalServer", [] {
                          ServiceUnderTest t;
                          std::string why;
                          ServerProcess* s = localServer(&why);
                          if (s == nullptr) {
                            t.skip = "no local server: " + why;
                            return t;
                          }
                          // A new user for each test gives it an empty workspace although the
                          // server is shared. EXPECT with an early return is used because ASSERT
                          // macros cannot return from a lambda that yields a value.
                          auto acct = s->CreateUser("", -1, true);
                          EXPECT_TRUE(acct.ok()) << acct.error().Text();
                          if (!acct.ok()) return t;
                          // Another token of the same user, used with the same workspace, plays
                          // the second device.
                          auto second = s->Token(acct->user_id);
                          EXPECT_TRUE(second.ok()) << second.error().Text();
                          if (!second.ok()) return t;
                          t.client = httpClient(*s, acct->token, acct->workspace_id);
                          t.other = httpClient(*s, *second, acct->workspace_id);
                          return t;
                        }};
}

// Building the factories starts nothing: the server is first asked for when a LocalServer test
// runs its SetUp.
INSTANTIATE_TEST_SUITE_P(Service, ServiceContract,
                         ::testing::Values(doubleFactory(), localServerFactory()),
                         ServiceContractName);

}  // namespace
}  // namespace pellix::api::testing
