// The client against a tiny scripted HTTP server on 127.0.0.1: each test
// queues the exact answers it needs (statuses, headers, bodies), which the
// full local server cannot produce on demand.
#include "api/http_internal.h"
#include "api/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "api/text.h"
#include "base/crypto.h"
#include "base/text.h"
#include "testsupport/loopback_server.h"
#include "version/version.h"

namespace pellix::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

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
        if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
          httplib::detail::parse_query_text(req.body, s.params);
        }
        seen_.push_back(std::move(s));
        if (!replies_.empty()) {
          r = replies_.front();
          replies_.pop_front();
        }
      }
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
  void Push(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(r));
  }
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

struct Harness {
  ScriptServer srv;
  std::vector<nanoseconds> waits;
  std::vector<std::string> logs;
  std::mutex log_mu;
  int unauth = 0;
  std::unique_ptr<HTTP> client;

  explicit Harness(int retries = 3, std::string token = "pfx_secret-token") {
    HTTPOptions o;
    o.base = srv.url() + "/";
    if (!token.empty()) o.token = std::make_shared<StaticToken>(token);
    o.workspace_id = "ws1";
    o.max_retries = retries;
    o.sleep = [this](const Context&, nanoseconds d) {
      waits.push_back(d);
      return Error();
    };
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

TEST(NewTest, Checks) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"  / ", "api: BaseURL is required"},
      {"files.example.com", "api: bad BaseURL \"files.example.com\""},
      {"http://files.example.com",
       "api: the server address must start with https:// (plain http is only allowed for a "
       "server on this computer)"},
      {"https://files.example.com//", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    HTTPOptions o;
    o.base = c.base;
    auto h = New(o);
    EXPECT_EQ(h.ok() ? "" : h.error().Text(), c.want);
    if (h.ok()) {
      EXPECT_EQ((*h)->BaseURL(), "https://files.example.com");
    }
  }
}

TEST(HTTPTest, ActionCallShapeAndHeaders) {
  Harness h;
  h.srv.Push({200, R"({"success":true,"id":42})", {}});
  auto id = h.client->CreateFolder(Context::Background(), "New folder & more", "7");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "42");
  auto seen = h.srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api");
  EXPECT_EQ(s.body, "action=create_folder&name=New+folder+%26+more&parent_id=7");
  auto hv = [&](const char* k) {
    auto it = s.headers.find(k);
    return it == s.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(hv("Authorization"), "Bearer pfx_secret-token");
  EXPECT_EQ(hv("X-Pellix-Token"), "pfx_secret-token");
  EXPECT_EQ(hv("X-Workspace-Id"), "ws1");
  EXPECT_EQ(hv("Accept"), "application/json");
  EXPECT_EQ(hv("User-Agent"), version::UserAgent());
}

TEST(HTTPTest, Classification) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    Kind want;
    const char* code;
  } cases[] = {
      {"401", 401, R"({"success":false})", Kind::kUnauthorized, ""},
      {"403", 403, R"({"success":false})", Kind::kForbidden, ""},
      {"404", 404, R"({"success":false})", Kind::kNotFound, ""},
      {"413 quota", 413, R"({"success":false,"quota":true})", Kind::kQuota, ""},
      {"413", 413, R"({"success":false})", Kind::kTooBig, ""},
      {"400 checksum", 400, R"({"success":false,"error":"chunk_checksum"})",
       Kind::kChunkChecksum, "chunk_checksum"},
      {"400 quota", 400, R"({"success":false,"quota":true})", Kind::kQuota, ""},
      {"400 unknown action", 400, R"({"success":false,"message":"Unknown Action x"})",
       Kind::kNotFound, ""},
      {"400 invalid action", 400, R"({"success":false,"message":"invalid action"})",
       Kind::kNotFound, ""},
      {"400", 400, R"({"success":false,"error":"bad\u0007 name!"})", Kind::kRejected, "badname"},
      {"200 false", 200, R"({"success":false})", Kind::kRejected, ""},
      {"418", 418, R"({"success":false})", Kind::kRejected, ""},
      {"gone flag", 400, R"({"success":false,"gone":true})", Kind::kUploadGone, ""},
      {"upload expired", 200, R"({"success":false,"message":"The Upload EXPIRED"})",
       Kind::kUploadGone, ""},
      {"session not found", 404,
       R"({"success":false,"message":"upload session not found"})", Kind::kUploadGone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.srv.Push({c.status, c.body, {}});
    Error e = h.client->Rename(Context::Background(), "1", "x");
    const Failure* f = AsFailure(e);
    ASSERT_NE(f, nullptr) << e.Text();
    EXPECT_EQ(f->kind, c.want) << e.Text();
    EXPECT_EQ(f->http, c.status);
    EXPECT_EQ(f->server_code, c.code);
    EXPECT_EQ(h.srv.seen().size(), 1u);  // none of these is retried
  }
}

TEST(HTTPTest, TransientAnswersAreRetried) {
  struct Case {
    const char* name;
    Reply reply;
    Kind want;
    const char* message;
    nanoseconds first_wait;
  } cases[] = {
      {"html 502", {502, "<!DOCTYPE html><p>bad gateway</p>", {}}, Kind::kServer,
       "the server returned a web page instead of data", milliseconds(750)},
      {"not json", {200, "hello", {}}, Kind::kBadResponse, "hello", milliseconds(750)},
      {"429 header 7", {429, R"({"success":false})", {{"Retry-After", "7"}}}, Kind::kBusy, "",
       std::chrono::seconds(7)},
      {"429 nothing", {429, R"({"success":false})", {}}, Kind::kBusy, "",
       std::chrono::seconds(30)},
      {"429 retry_after", {429, R"({"success":false,"retry_after":"1500"})", {}}, Kind::kBusy, "",
       milliseconds(1500)},
      {"wait", {200, R"({"success":true,"wait":true,"message":"later"})", {}}, Kind::kBusy,
       "later", std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(1);
    h.srv.Push(c.reply);
    h.srv.Push(c.reply);
    Error e = h.client->Rename(Context::Background(), "1", "x");
    const Failure* f = AsFailure(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.want);
    EXPECT_EQ(f->message, c.message);
    EXPECT_EQ(h.srv.seen().size(), 2u);
    ASSERT_EQ(h.waits.size(), 1u);
    EXPECT_EQ(h.waits[0], c.first_wait);
  }
}

TEST(HTTPTest, BackoffWaits) {
  Harness h(3);
  for (int i = 0; i < 4; i++) h.srv.Push({503, R"({"success":false})", {}});
  Error e = h.client->Rename(Context::Background(), "1", "x");
  EXPECT_TRUE(IsKind(e, Kind::kServer));
  EXPECT_EQ(h.srv.seen().size(), 4u);
  // Half the base delay plus half of the other half (the fake draws 0.5).
  std::vector<nanoseconds> want = {milliseconds(750), milliseconds(1500), milliseconds(3000)};
  EXPECT_EQ(h.waits, want);
  int retry_lines = 0;
  for (const auto& l : h.logs) retry_lines += HasPrefix(l, "retry rename in ");
  EXPECT_EQ(retry_lines, 3);
  EXPECT_NE(std::find(h.logs.begin(), h.logs.end(), "retry rename in 750ms (server)"),
            h.logs.end());
}

TEST(HTTPTest, JitterRange) {
  for (double r : {0.0, 0.999999}) {
    HTTPOptions o;
    o.base = "https://files.example.com";
    o.rnd = [r] { return r; };
    auto h = New(o);
    ASSERT_TRUE(h.ok());
    for (int k = 1; k <= 8; k++) {
      nanoseconds base = std::chrono::seconds(std::min(60LL, 1LL << (k - 1)));
      nanoseconds w = HTTPInternal::Backoff(**h, k, milliseconds(0));
      EXPECT_GE(w, base / 2);
      EXPECT_LE(w, base);
    }
    EXPECT_EQ(HTTPInternal::Backoff(**h, 9, milliseconds(120000)), milliseconds(120000));
  }
}

TEST(HTTPTest, UnauthorizedCallsOnUnauthOnce) {
  Harness h;
  h.srv.Push({401, R"({"success":false})", {}});
  h.srv.Push({401, R"({"success":false})", {}});
  EXPECT_TRUE(IsFatal(h.client->Logout(Context::Background())));
  EXPECT_TRUE(IsFatal(h.client->Logout(Context::Background())));
  EXPECT_EQ(h.unauth, 1);
}

class FailingToken : public TokenSource {
 public:
  Result<std::string> Token() const override { return Error::New("keyring locked"); }
};

TEST(HTTPTest, TokenErrorIsUnauthorized) {
  ScriptServer srv;
  HTTPOptions o;
  o.base = srv.url();
  o.token = std::make_shared<FailingToken>();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Error e = (*h)->Logout(Context::Background());
  const Failure* f = AsFailure(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kUnauthorized);
  EXPECT_EQ(f->UserMessage(), "Could not read the saved sign-in. Sign in again.");
  EXPECT_TRUE(srv.seen().empty());
}

TEST(HTTPTest, NetworkFailureAndCancel) {
  HTTPOptions o;
  o.base = "http://127.0.0.1:1";  // nothing listens on port 1
  o.max_retries = 0;
  std::vector<std::string> logs;
  o.log = [&](const std::string& l) { logs.push_back(l); };
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Error e = (*h)->Logout(Context::Background());
  EXPECT_TRUE(IsKind(e, Kind::kNetwork)) << e.Text();
  EXPECT_TRUE(IsTransient(e));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(HasPrefix(logs[0], "mobile_logout: transport error after ")) << logs[0];

  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  Error c = (*h)->Logout(ctx);
  EXPECT_TRUE(IsKind(c, Kind::kNetwork));
  EXPECT_TRUE(Is(c, kErrCanceled)) << c.Text();
}

// A deadline bounds the wait for a slow answer on both transports (under
// Wine too: the WinHTTP time limits come from the deadline).
TEST(HTTPTest, DeadlineEndsSlowAnswer) {
  testsupport::LoopbackServer srv;
  std::atomic<bool> release{false};
  srv.Server().Post("/api", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 200 && !release; i++) std::this_thread::sleep_for(milliseconds(25));
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(srv.Start().ok());
  HTTPOptions o;
  o.base = srv.Url();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Error e = (*h)->Logout(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  srv.Stop();
  EXPECT_TRUE(Is(e, kErrDeadlineExceeded)) << e.Text();
  // The answer would take 5 s; the bound is loose for a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(HTTPTest, ActionCallsAreNeverRedirected) {
  Harness h(0);
  h.srv.Push({302, "", {{"Location", "/elsewhere"}}});
  Error e = h.client->Logout(Context::Background());
  EXPECT_TRUE(IsKind(e, Kind::kNetwork));
  EXPECT_NE(e.Text().find("the server tried to redirect an API call, which is never allowed"),
            std::string::npos)
      << e.Text();
  EXPECT_EQ(h.srv.seen().size(), 1u);
}

TEST(RedirectTest, Policy) {
  auto req = [](std::string url, bool action = false) {
    Request r;
    r.url = std::move(url);
    r.action_call = action;
    SetHeader(r.headers, "Authorization", "Bearer x");
    SetHeader(r.headers, "Cookie", "a=b");
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Request> via;
    std::string next;
    const char* want;
  } cases[] = {
      {"same host", {req("https://a.example/x")}, "https://A.example/y", ""},
      {"action", {req("https://a.example/api", true)}, "https://a.example/y",
       "the server tried to redirect an API call, which is never allowed"},
      {"other host", {req("https://a.example/x")}, "https://b.example/y",
       "the server tried to redirect to a different host, which is never allowed"},
      {"other port", {req("https://a.example/x")}, "https://a.example:444/y",
       "the server tried to redirect to a different host, which is never allowed"},
      {"downgrade", {req("https://a.example/x")}, "http://a.example/y",
       "the server tried to redirect from https to http, which is never allowed"},
      {"fifth",
       {req("https://a.example/1"), req("https://a.example/2"), req("https://a.example/3"),
        req("https://a.example/4"), req("https://a.example/5")},
       "https://a.example/6", "too many redirects"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request next = req(c.next);
    EXPECT_EQ(checkRedirect(next, c.via).Text(), c.want);
    EXPECT_EQ(FindHeader(next.headers, "Authorization"), nullptr);
    EXPECT_EQ(FindHeader(next.headers, "Cookie"), nullptr);
  }
}

TEST(HTTPTest, EnvelopeAndTextCleaning) {
  EXPECT_EQ(cleanText("  a \t\n b  ", 200), "a b");
  EXPECT_EQ(cleanText("abcd", 3), "abc\u2026");
  EXPECT_EQ(cleanText("ab cd", 3), "ab \u2026");
  EXPECT_EQ(cleanText("a\u202eb\xff\u200bc", 200), "abc");
  EXPECT_EQ(CleanServerCode("no such-file.x_y/\u00e9!"), "nosuch-file.x_y");
  EXPECT_EQ(CleanServerName("a/b\\c"), "abc");
  EXPECT_EQ(snippet("  <html>"), "the server returned a web page instead of data");
  EXPECT_EQ(redactErr(Error::New("Get \"https://x/y?sig=abc\": refused")),
            "Get \"https://x/y?\u2026\": refused");
  // Every query string, not only the first.
  EXPECT_EQ(redactErr(Error::New("https://x/y?sig=abc -> https://x/z?sig=def")),
            "https://x/y?\u2026 -> https://x/z?\u2026");
  EXPECT_EQ(RedactURL("https://u:p@x/y?sig=1#f"), "https://x/y");
  EXPECT_EQ(RedactURL("http://a b/"), "(unparseable url)");

  Failure f;
  f.kind = Kind::kBusy;
  f.action = "sync_tree";
  f.http = 429;
  EXPECT_EQ(f.Text(), "busy (sync_tree) http=429");
  EXPECT_EQ(f.UserMessage(), "The server is busy. Will try again shortly.");
  f.message = "slow down";
  f.server_code = "rate";
  f.cause = Error::New("x");
  EXPECT_EQ(f.Text(), "busy (sync_tree) http=429 code=rate: slow down: x");
  EXPECT_EQ(f.UserMessage(), "slow down");
  Error wrapped = Error::Wrap(ToError(f), "pass");
  EXPECT_TRUE(IsKind(wrapped, Kind::kBusy));
  EXPECT_TRUE(IsTransient(wrapped));
}

TEST(HTTPTest, RetryAfterForms) {
  const int64_t now = 784111777 - 10;  // ten seconds before the date below
  struct Case {
    const char* header;
    int64_t want_ms;
  } cases[] = {
      {" 7 ", 7000},
      {"0", 0},
      {"-3", 0},
      {"99999", 3600000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10000},
      {"Sun Nov  6 08:49:37 1994", 10000},
      {"Sun, 06 Nov 1994 08:49:17 GMT", 0},  // in the past
      {"soon", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseRetryAfter(c.header, now).count(), c.want_ms);
  }
}

TEST(HTTPTest, SyncTreeDecodesAndSendsKnown) {
  Harness h(0);
  h.srv.Push({200,
              R"({"success":true,"workspace_id":12,"fingerprint":"fp2","server_time":"1700000000",
                  "trash_id":"t","items":[["42","7","d","Docs"],
                  [42,7,"f","a.txt",10,1700000000123,")" +
                  std::string(64, 'A') + R"(",5]]})",
              {}});
  auto t = h.client->SyncTree(Context::Background(), "fp1");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->workspace_id, "12");
  EXPECT_EQ(t->fingerprint, "fp2");
  EXPECT_EQ(t->server_time, 1700000000);
  EXPECT_EQ(t->trash_id, "t");
  ASSERT_EQ(t->items.size(), 2u);
  EXPECT_EQ(t->items[0], (Item{"42", "7", ItemType::kFolder, "Docs", 0, 0, "", 0}));
  EXPECT_EQ(t->items[1],
            (Item{"42", "7", ItemType::kFile, "a.txt", 10, 1700000000123, std::string(64, 'a'), 5}));
  EXPECT_EQ(h.srv.seen()[0].body, "action=sync_tree&known=fp1");

  h.srv.Push({200, R"({"success":true,"items":[["1","","D","x"]]})", {}});
  auto bad = h.client->SyncTree(Context::Background(), "");
  const Failure* f = AsFailure(bad.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kBadResponse);
  EXPECT_EQ(f->message, "the server's answer could not be understood");
  EXPECT_EQ(f->cause.Text(), "sync_tree item has an unknown type \"D\"");
}

// Tree answers may be far larger than other answers: the local scan takes
// 2,000,000 entries, and 64 MiB holds only about 485,000 items.
TEST(HTTPTest, AnswerSizeLimits) {
  std::string items;
  const std::string item = R"(["100000","99999","f","a file name of some length.txt",1,2],)";
  while (items.size() < kMaxAnswerBytes + 1024) items += item;
  items.pop_back();
  std::string big = R"({"success":true,"items":[)" + items + "]}";
  Harness h(0);
  h.srv.Push({200, big, {}});
  auto t = h.client->SyncTree(Context::Background(), "");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_GT(t->items.size(), 1000000u);
  h.srv.Push({200, big, {}});
  auto s = h.client->Session(Context::Background());
  ASSERT_FALSE(s.ok());
  const Failure* f = AsFailure(s.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kBadResponse);
  EXPECT_EQ(f->message, "the server's answer was too large to read");
  EXPECT_NE(std::find(h.logs.begin(), h.logs.end(),
                      "mobile_session: the answer was longer than 67108864 bytes and was thrown away"),
            h.logs.end());
}

TEST(DecodeTest, Items) {
  struct Case {
    const char* json;
    const char* err;
    const char* sha;
  } cases[] = {
      {R"(["1","","f","n",1,2,"abc"])", "", ""},
      {R"(["1","","f","n",1,2,")" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde" R"("])", "", ""},
      {R"(["1","","f","n",1,2,")" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg" R"("])", "", ""},
      {R"(["1","","f"])", "sync_tree item has fewer than 4 fields", ""},
      {R"(["","","f","n"])", "sync_tree item has an empty id", ""},
      {R"(["1","","x\"y","n"])", "sync_tree item has an unknown type \"x\\\"y\"", ""},
      {R"({"id":1})", "sync_tree item is not a list of fields", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto it = DecodeItem(c.json);
    if (*c.err) {
      ASSERT_FALSE(it.ok());
      EXPECT_EQ(it.error().Text(), c.err);
    } else {
      ASSERT_TRUE(it.ok()) << it.error().Text();
      EXPECT_EQ(it->sha256, c.sha);
    }
  }
  auto bad_utf8 = DecodeItem("[\"1\",\"\",\"f\",\"a\xff\"]");
  ASSERT_TRUE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8->name, "a\uFFFD");
  EXPECT_EQ(flexNumberText(" \"5.9\" "), 5);
  EXPECT_EQ(flexNumberText("-5.9"), -5);
  EXPECT_EQ(flexNumberText("null"), 0);
  EXPECT_EQ(flexNumberText("x"), 0);
  EXPECT_EQ(parseServerTime("1700000000000"), 0);
  EXPECT_EQ(parseServerTime("\"2025-03-01T12:00:00+01:00\""), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01T12:00:00+0100"), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01 11:00:00"), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01T11:00:00.5Z"), 1740826800);
}

TEST(HTTPTest, SessionStorageAndDelete) {
  Harness h;
  h.srv.Push({200, R"({"success":true,"user":{"id":5,"email":" a@b ","first_name":"Ann","last_name":"Lee"},
      "workspaces":[{"id":"w1","current":false},{"id":"w2","current":true,"used":"10"}]})", {}});
  auto s = h.client->Session(Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->user.id, "5");
  EXPECT_EQ(s->user.email, "a@b");
  EXPECT_EQ(s->user.name, "Ann Lee");
  EXPECT_EQ(s->current_workspace_id, "w2");
  EXPECT_EQ(s->workspaces[1].used, 10);

  h.srv.Push({200, R"({"success":true,"workspace":{"id":"w","limit":0},"used":5,"quota":1000})", {}});
  auto si = h.client->StorageInfo(Context::Background());
  ASSERT_TRUE(si.ok());

  EXPECT_EQ(si->quota, 1000);
  EXPECT_EQ(si->used, 5);
  EXPECT_EQ(si->Free(), 995);
  EXPECT_EQ(api::StorageInfo{}.Free(), -1);

  std::vector<std::string> ids(501, "x");
  auto d = h.client->SyncDelete(Context::Background(), ids);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(AsFailure(d.error())->message, "too many ids in one call");
  EXPECT_EQ(h.srv.seen().size(), 2u);
  ids.resize(500);
  h.srv.Push({200, R"({"success":true,"deleted":["a","",3],"missing":null})", {}});
  d = h.client->SyncDelete(Context::Background(), ids);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->deleted, (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(h.srv.seen().size(), 3u);
}

TEST(HTTPTest, AppConfigStrict) {
  Harness h(0);
  h.srv.Push({200, R"({"success":true,"api_version":2,"min_app_version":{"desktop":"1.0.0"},
      "upload":{"max_file_size":100,"blocked_extensions":[".exe"],"chunk_sizes":{"default":65536}},
      "links":{"help":"https://x"}})", {}});
  auto c = h.client->AppConfig(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->api_version, 2);
  EXPECT_EQ(c->min_versions.desktop, "1.0.0");
  EXPECT_EQ(c->upload.max_file_size, 100);
  EXPECT_EQ(c->upload.blocked_extensions, std::vector<std::string>{".exe"});
  EXPECT_EQ(c->links.at("help"), "https://x");

  h.srv.Push({200, R"({"success":true,"api_version":"2"})", {}});
  auto bad = h.client->AppConfig(Context::Background());
  EXPECT_TRUE(IsKind(bad.error(), Kind::kBadResponse));
}

TEST(UploadTest, SessionChecks) {
  struct Case {
    int64_t chunk, total, size;
    std::vector<int64_t> missing;
    const char* want;
  } cases[] = {
      {65535, 0, 10, {}, "the server asked for an unusable chunk size"},
      {65536, 1, 10, {0}, ""},
      {67108864, 0, 10, {}, ""},
      {67108865, 0, 10, {}, "the server asked for an unusable chunk size"},
      {65536, 1, 10, {1}, "the server asked for a chunk this file does not have"},
      {65536, 2, 10, {}, "the server asked for more chunks than the file has"},
      {65536, 0, 10, {0, 0}, "the server asked for more chunks than the file has"},
      {65536, 1, 0, {0}, ""},
  };
  for (const Case& c : cases) {
    UploadSession s;
    s.chunk_size = c.chunk;
    s.total_chunks = c.total;
    s.missing_chunks = c.missing;
    Error e = checkUploadSession(s, c.size);
    const Failure* f = AsFailure(e);
    EXPECT_EQ(f ? f->message : "", c.want);
    if (f) {
      EXPECT_EQ(f->action, "upload_init");
    }
  }
}

TEST(UploadTest, ChunkQueryBodyAndRetries) {
  Harness h(3);
  h.srv.Push({400, R"({"success":false,"error":"chunk_checksum"})", {}});
  h.srv.Push({400, R"({"success":false,"error":"chunk_checksum"})", {}});
  Error e = h.client->UploadChunk(Context::Background(), "k 1", 3, std::string("\0abc", 4), "ff");
  EXPECT_TRUE(IsKind(e, Kind::kChunkChecksum));
  auto seen = h.srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params.find("index")->second, "3");
  EXPECT_EQ(seen[0].params.find("upload_key")->second, "k 1");
  EXPECT_EQ(seen[0].params.find("sha256")->second, "ff");
  EXPECT_EQ(seen[0].body, std::string("\0abc", 4));
  for (const auto& l : h.logs) EXPECT_FALSE(HasPrefix(l, "retry ")) << l;

  Harness t(2);
  t.srv.Push({500, "{}", {}});
  t.srv.Push({429, R"({"success":false})", {{"Retry-After", "2"}}});
  t.srv.Push({200, R"({"success":true})", {}});
  EXPECT_TRUE(t.client->UploadChunk(Context::Background(), "k", 0, "data", "").ok());
  EXPECT_EQ(t.waits, (std::vector<nanoseconds>{milliseconds(750), std::chrono::seconds(2)}));

  Harness g(3);
  g.srv.Push({404, R"({"success":false,"message":"upload session not found"})", {}});
  EXPECT_TRUE(IsKind(g.client->UploadChunk(Context::Background(), "k", 0, "d", ""),
                     Kind::kUploadGone));
  EXPECT_EQ(g.srv.seen().size(), 1u);
}

TEST(UploadTest, InitCompleteAndEmpty) {
  Harness h(0);
  h.srv.Push({200, R"({"success":true,"upload_key":"K","chunk_size":65536,"total_chunks":2,
      "missing_chunks":[1],"resumed":true})", {}});
  UploadInitReq r;
  r.name = "a.bin";
  r.size = 70000;
  r.sync = true;
  r.mtime_ms = 5;
  auto s = h.client->UploadInit(Context::Background(), r);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->key, "K");
  EXPECT_EQ(s->missing_chunks, std::vector<int64_t>{1});
  EXPECT_TRUE(s->resumed);
  EXPECT_EQ(h.srv.seen()[0].body, "action=upload_init&mtime_ms=5&name=a.bin&size=70000&sync=1");

  h.srv.Push({200, R"({"success":true,"missing_chunks":[1.5],"upload_key":"K","chunk_size":65536})", {}});
  EXPECT_TRUE(IsKind(h.client->UploadInit(Context::Background(), r).error(), Kind::kBadResponse));

  h.srv.Push({200, R"({"success":true,"id":"F9","name":"a/b.bin","replaced":true})", {}});
  auto done = h.client->UploadComplete(Context::Background(), "K", "", 0);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->file_id, "F9");
  EXPECT_EQ(done->name, "ab.bin");

  h.srv.Push({200, R"({"success":true})", {}});
  auto empty = h.client->PutEmpty(Context::Background(), PutEmptyReq{"e", "", 0, ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(AsFailure(empty.error())->message, "the server did not return a file id");
  EXPECT_EQ(AsFailure(empty.error())->kind, Kind::kUnknown);
}

TEST(DownloadTest, SignedURLRewrite) {
  ScriptServer srv;
  HTTPOptions o;
  o.base = srv.url() + "/files/";
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"https://cdn.example/dl/x?sig=1", srv.url() + "/files/dl/x?sig=1"},
      {"https://u:p@cdn.example/files/dl/x", srv.url() + "/files/dl/x"},
  };
  for (const Case& c : cases) {
    auto r = HTTPInternal::RewriteHost(**h, c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  srv.Push({200, R"({"success":true,"url":"/dl/y?s=2"})", {}});
  auto u = (*h)->SignedURL(Context::Background(), "id1", 0);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(*u, srv.url() + "/files/dl/y?s=2");
  EXPECT_EQ(srv.seen()[0].params.find("ttl")->second, "3600");
  srv.Push({200, R"({"success":true,"url":"/d"})", {}});
  ASSERT_TRUE((*h)->SignedURL(Context::Background(), "id1", 86401).ok());
  EXPECT_EQ(srv.seen()[1].params.find("ttl")->second, "3600");
}

TEST(DownloadTest, StatusTable) {
  struct Case {
    const char* name;
    Reply reply;
    int64_t offset;
    Kind kind;
    const char* code;
    const char* message;
    int64_t total;  // for successes
  } cases[] = {
      {"200", {200, "0123456789", {}}, 0, Kind::kUnknown, "", "", 10},
      {"200 at offset", {200, std::string(2000, 'x'), {}}, 1000, Kind::kUnknown, "no_range",
       "the server does not support resuming this download", 0},
      // The test server cuts the range itself and adds Content-Range.
      {"206", {206, std::string(2000, 'x'), {}}, 1000, Kind::kUnknown, "", "", 2000},
      {"416", {200, "short", {}}, 1000, Kind::kUnknown, "bad_range",
       "the download restarted because the file changed", 0},
      {"401", {401, R"({"error":"sig_old"})", {}}, 0, Kind::kSignatureExpired, "sig_old",
       "the download link expired", 0},
      {"403", {403, "nope", {}}, 0, Kind::kSignatureExpired, "invalid_signature",
       "the download link expired", 0},
      {"404", {404, "", {}}, 0, Kind::kNotFound, "", "the file is no longer on Pellix Files", 0},
      {"410", {410, "", {}}, 0, Kind::kNotFound, "", "the file is no longer on Pellix Files", 0},
      {"429", {429, "", {{"Retry-After", "9"}}}, 0, Kind::kBusy, "", "", 0},
      {"400", {400, "bad thing", {}}, 0, Kind::kBadResponse, "", "bad thing", 0},
      {"503", {503, "oops", {}}, 0, Kind::kServer, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.srv.Push(c.reply);
    auto d = h.client->Download(Context::Background(), h.srv.url() + "/dl/x?sig=1", c.offset);
    bool success = std::string(c.code).empty() && c.kind == Kind::kUnknown;
    if (success) {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      EXPECT_EQ(d->total, c.total);
      bool big = false;
      auto body = ReadAll(*d->body, 1 << 20, &big);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(*body, c.reply.body.substr(c.offset));
    } else {
      ASSERT_FALSE(d.ok());
      const Failure* f = AsFailure(d.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->action, "download");
      EXPECT_EQ(f->server_code, c.code);
      EXPECT_EQ(f->message, c.message);
      if (c.kind == Kind::kBusy) {
        EXPECT_EQ(f->retry_after, std::chrono::seconds(9));
      }
    }
    auto seen = h.srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    if (c.offset > 0) {
      EXPECT_EQ(seen[0].headers.find("Range")->second,
                StrFormat("bytes=%lld-", static_cast<long long>(c.offset)));
    }
  }
}

TEST(DownloadTest, TotalFromHeaders) {
  EXPECT_EQ(totalFromHeaders({{"Content-Range", "bytes 1000-1999/2000"}}, 1000, 1000), 2000);
  EXPECT_EQ(totalFromHeaders({}, 500, 1000), 1500);
  EXPECT_EQ(totalFromHeaders({}, -1, 1000), -1);
  EXPECT_EQ(totalFromHeaders({{"content-range", "bytes 0-1/*"}}, 2, 0), 2);
}

TEST(DownloadTest, RedirectsFollowPolicy) {
  ScriptServer srv;
  for (int i = 0; i < 4; i++) srv.Push({302, "", {{"Location", StrFormat("/r%d", i)}}});
  srv.Push({200, "done", {}});
  HTTPOptions o;
  o.base = srv.url();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  auto d = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(srv.seen().size(), 5u);

  for (int i = 0; i < 5; i++) srv.Push({302, "", {{"Location", StrFormat("/s%d", i)}}});
  auto too_far = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_FALSE(too_far.ok());
  EXPECT_TRUE(IsKind(too_far.error(), Kind::kNetwork));
  EXPECT_NE(too_far.error().Text().find("too many redirects"), std::string::npos);

  srv.Push({302, "", {{"Location", "http://localhost:1/x"}}});
  auto other = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Text().find("a different host"), std::string::npos);
}

TEST(SecretsTest, LogHasNoTokenOrQuery) {
  Harness h(1, "pfx_TOPSECRET");
  h.srv.Push({200, R"({"success":true,"items":[]})", {}});
  ASSERT_TRUE(h.client->SyncTree(Context::Background(), "").ok());
  h.srv.Push({500, "{}", {}});
  h.srv.Push({401, R"({"success":false})", {}});
  (void)h.client->Rename(Context::Background(), "1", "n");
  h.srv.Push({200, R"({"success":true,"url":"/dl/x?sig=SIGSECRET"})", {}});
  auto u = h.client->SignedURL(Context::Background(), "1", 60);
  ASSERT_TRUE(u.ok());
  h.srv.Push({200, "abc", {}});
  (void)h.client->Download(Context::Background(), *u, 0);
  h.srv.Push({200, R"({"success":true})", {}});
  (void)h.client->UploadChunk(Context::Background(), "KEYSECRET", 0, "x", "");
  // A transport failure naming an address with a query.
  HTTPOptions o;
  o.base = "http://127.0.0.1:1";
  o.token = std::make_shared<StaticToken>("pfx_TOPSECRET");
  o.log = [&](const std::string& l) { h.logs.push_back(l); };
  auto dead = New(o);
  ASSERT_TRUE(dead.ok());
  (void)(*dead)->UploadChunk(Context::Background(), "KEYSECRET", 0, "x", "");
  ASSERT_FALSE(h.logs.empty());
  for (const std::string& l : h.logs) {
    SCOPED_TRACE(l);
    EXPECT_EQ(l.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(l.find("Bearer"), std::string::npos);
    EXPECT_EQ(l.find("SIGSECRET"), std::string::npos);
    EXPECT_EQ(l.find("KEYSECRET"), std::string::npos);
  }
}


// ---------------------------------------------------------------------------
// Sign-in.

TEST(AuthTest, PKCEAndRedirectCheck) {
  auto p = NewPKCE();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(p->challenge.size(), 43u);
  Sha256Digest d = Sha256Of(p->verifier);
  EXPECT_EQ(p->challenge, Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), 32)));
  EXPECT_EQ(randomURLSafe(24)->size(), 32u);
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:1024/callback", true},  {"http://127.0.0.1:65535/callback", true},
      {"http://127.0.0.1:80/callback", false},   {"http://127.0.0.1:65536/callback", false},
      {"http://localhost:5000/callback", false}, {"http://127.0.0.1:5000/callback/", false},
      {"https://127.0.0.1:5000/callback", false}, {"http://127.0.0.1:012345/callback", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ValidLoopbackRedirect(c.addr), c.ok);
  }
}

struct Browser {
  std::string redirect, state, authorize;
  // Plays the browser's visit to the redirect address.
  httplib::Result Visit(const std::string& query) {
    auto u = ParseURL(redirect);
    httplib::Client c("127.0.0.1", std::stoi(u->Port()));
    return c.Get(("/callback?" + query).c_str());
  }
  void Learn(const std::string& addr) {
    authorize = addr;
    auto u = ParseURL(addr);
    httplib::Params params;
    httplib::detail::parse_query_text(u->raw_query, params);
    redirect = params.find("redirect_uri")->second;
    state = params.find("state")->second;
  }
};

TEST(AuthTest, BrowserFlowEndToEnd) {
  ScriptServer service;
  service.Push({200, R"({"success":true,"access_token":"pfx_tok","device":{"name":"My PC"},
      "user":{"email":"a@b.example","name":""}})", {}});
  service.Push({200, R"({"success":true,"user":{"name":"Ann"},"current_workspace_id":"w9"})", {}});
  Browser b;
  std::vector<std::string> logs;
  SignInOptions o;
  o.base = service.url() + "/";
  o.os_version = "Windows";
  o.log = [&](const std::string& l) { logs.push_back(l); };
  o.open_browser = [&](const std::string& addr) {
    b.Learn(addr);
    auto bad = b.Visit("state=wrong&code=x");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "Unexpected request.");
    auto missing = b.Visit("code=x");
    EXPECT_EQ(missing->status, 400);
    auto u = ParseURL(b.redirect);
    httplib::Client c("127.0.0.1", std::stoi(u->Port()));
    auto other = c.Get("/favicon.ico");
    EXPECT_EQ(other->status, 404);
    EXPECT_EQ(other->body, "Not found.");
    auto ok = b.Visit("state=" + b.state + "&code=THECODE");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(ok->body.find("<title>Signed in</title>"), std::string::npos);
    // A later callback gets its page and is ignored.
    EXPECT_EQ(b.Visit("state=" + b.state + "&error=access_denied")->status, 200);
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->access_token, "pfx_tok");
  EXPECT_EQ(r->device_name, "My PC");
  EXPECT_EQ(r->user_email, "a@b.example");
  EXPECT_EQ(r->user_name, "Ann");
  EXPECT_EQ(r->workspace_id, "w9");
  EXPECT_TRUE(HasPrefix(b.authorize, service.url() + "/mobile/authorize?code_challenge="));
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto p = [&](const char* k) { return seen[0].params.find(k)->second; };
  EXPECT_EQ(p("action"), "mobile_token");
  EXPECT_EQ(p("grant_type"), "authorization_code");
  EXPECT_EQ(p("code"), "THECODE");
  EXPECT_EQ(p("redirect_uri"), b.redirect);
  EXPECT_EQ(p("device_name"), "Windows PC");
  EXPECT_EQ(p("os_version"), "Windows");
  EXPECT_EQ(p("app_version"), version::kVersion);
  Sha256Digest d = Sha256Of(p("code_verifier"));
  EXPECT_NE(b.authorize.find("code_challenge=" +
                             Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), 32))),
            std::string::npos);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer pfx_tok");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "sign-in: opening " + service.url() + "/mobile/authorize");
  // The local server is gone once the flow has ended.
  httplib::Client gone("127.0.0.1", std::stoi(ParseURL(b.redirect)->Port()));
  EXPECT_FALSE(gone.Get("/callback"));
}

TEST(AuthTest, BrowserFlowRefusals) {
  struct Case {
    const char* name;
    std::string query;  // after the state
    const char* want;
  } cases[] = {
      {"denied", "&error=access_denied", "sign-in was cancelled"},
      {"empty", "", "sign-in failed: invalid_request"},
      {"dirty code", "&error=bad%3Ccode%3E%20x", "sign-in failed: badcodex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer service;
    Browser b;
    SignInOptions o;
    o.base = service.url();
    o.open_browser = [&](const std::string& addr) {
      b.Learn(addr);
      auto res = b.Visit("state=" + b.state + c.query);
      EXPECT_NE(res->body.find("<title>Sign-in cancelled</title>"), std::string::npos);
      return Error();
    };
    auto r = SignIn(Context::Background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(service.seen().empty());
  }
  SignInOptions o;
  o.base = "http://127.0.0.1:1";
  o.timeout = std::chrono::milliseconds(50);
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "sign-in timed out before the browser came back");
  o.open_browser = [](const std::string&) { return Error::New("no browser"); };
  auto r = SignIn(Context::Background(), o);
  EXPECT_TRUE(HasPrefix(r.error().Text(),
                        "could not open your browser. Open this address by hand: "
                        "http://127.0.0.1:1/mobile/authorize?code_challenge="));
  o.base = " / ";
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(), "api: SignIn needs a BaseURL");
  o.base = "http://127.0.0.1:1";
  o.listen = [](httplib::Server&) -> Result<int> { return Error::New("busy"); };
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "could not open a local port for sign-in: busy");
  o.listen = [](httplib::Server&) -> Result<int> { return 80; };
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "the local sign-in port 80 cannot be used; try again");
}

TEST(AuthTest, PairingFlow) {
  ScriptServer service;
  service.Push({200, R"({"success":true,"access_token":"pfx_p","user":{"email":"x@y"}})", {}});
  service.Push({200, R"({"success":true,"user":{"email":"s@y","name":"Sam"},
      "workspaces":[{"id":"a"},{"id":"b","current":true}]})", {}});
  auto r = PairingSignIn(Context::Background(), service.url(), "  abc123 ", "", std::nullopt, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->user_email, "x@y");
  EXPECT_EQ(r->user_name, "Sam");
  EXPECT_EQ(r->workspace_id, "b");
  auto seen = service.seen();
  EXPECT_EQ(seen[0].params.find("code")->second, "ABC123");
  EXPECT_EQ(seen[0].params.find("grant_type")->second, "pairing");

  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "abcde", "", std::nullopt, nullptr)
                .error().Text(),
            "that pairing code looks too short");
  EXPECT_EQ(service.seen().size(), 2u);

  service.Push({200, R"({"success":true,"access_token":"tok_nope"})", {}});
  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "ABCDEF", "", std::nullopt, nullptr)
                .error().Text(),
            "the server did not return a usable sign-in token");

  service.Push({200, R"({"success":true,"access_token":"pfx_q"})", {}});
  service.Push({200, R"({"success":true,"workspaces":[{"id":"a"}]})", {}});
  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "ABCDEF", "", std::nullopt, nullptr)
                .error().Text(),
            "the account has no workspace selected; open 127.0.0.1 once and try again");
}

}  // namespace
}  // namespace pellix::api
