// Test support for the client's tests: a tiny scripted HTTP server on
// 127.0.0.1 that answers each request with the next queued reply and
// records what it saw, and a harness with a client pointed at it.
#ifndef PELLIX_API_HTTP_TEST_UTIL_H_
#define PELLIX_API_HTTP_TEST_UTIL_H_

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_internal.h"
#include "base/text.h"
#include "testsupport/loopback_server.h"

namespace pellix::api::testing {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A default-made Reply is a 200 with a success body, so a test sets only the fields it cares
// about.
struct Reply {
  int status = 200;
  std::string body = R"({"success":true})";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Seen {
  std::string method, path, query_action, body;
  httplib::Headers headers;
  httplib::Params params;
};

class ScriptServer {
 public:
  ScriptServer() {
    // Runs on the server's own threads while the test thread calls Push and seen, so the script
    // and the record are touched only under mu_.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard<std::mutex> g(mu_);
        Seen s;
        s.method = req.method;
        s.path = req.path;
        s.body = req.body;
        s.headers = req.headers;
        s.params = req.params;
        // Form fields join the query parameters in s.params. The match is exact: a Content-Type
        // with a charset suffix leaves the fields in s.body only.
        if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
          httplib::detail::parse_query_text(req.body, s.params);
        }
        seen_.push_back(std::move(s));
        // With nothing queued, r keeps its defaults, so an unscripted request still gets a 200.
        if (!replies_.empty()) {
          r = replies_.front();
          replies_.pop_front();
        }
      }
      // The reply is written from the local copy, after the lock is released.
      res.status = r.status;
      for (auto& [k, v] : r.headers) res.set_header(k, v);
      res.set_content(r.body, "application/json");
    };
    svr_.Server().Post(".*", handler);
    svr_.Server().Get(".*", handler);
    EXPECT_TRUE(svr_.Start().ok());
  }
  // Stopped before the script it serves from goes away.
  ~ScriptServer() { svr_.Stop(); }
  std::string url() const { return svr_.Url(); }
  // Replies go out in the order they were pushed, one per request, whatever the path.
  void Push(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(r));
  }
  // Returns a copy, so the caller can inspect it while further requests are being recorded.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  httplib::Server& server() { return svr_.Server(); }

 private:
  testsupport::LoopbackServer svr_;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Seen> seen_;
};

// The callbacks given to the client capture this. Since client is declared last it is destroyed
// first, while the server, the logs and the counters they use still exist.
struct Harness {
  ScriptServer srv;
  std::vector<nanoseconds> waits;
  std::vector<std::string> logs;
  std::mutex log_mu;
  int unauth = 0;
  std::unique_ptr<HTTP> client;

  explicit Harness(int retries = 3, std::string token = "pfx_secret-token") {
    HTTPOptions o;
    o.client.transport = NewPlatformTransport();
    o.base = srv.url() + "/";
    // An empty token leaves o.token unset, which gives a client without credentials.
    if (!token.empty()) o.token = std::make_shared<StaticToken>(token);
    o.workspace_id = "ws1";
    o.max_retries = retries;
    // Records the wait and returns success at once, so retries cost no real time and tests can
    // check the durations.
    o.sleep = [this](const Context&, nanoseconds d) {
      waits.push_back(d);
      return Error();
    };
    // A constant in place of randomness makes the recorded waits repeatable.
    o.rnd = [] { return 0.5; };
    o.on_unauth = [this] { unauth++; };
    o.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(log_mu);
      logs.push_back(l);
    };
    auto c = New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    client = std::move(*c);
  }
};

}  // namespace pellix::api::testing

#endif  // PELLIX_API_HTTP_TEST_UTIL_H_
