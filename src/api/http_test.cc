// The client against a tiny scripted HTTP server on 127.0.0.1: each test
// queues the exact answers it needs (statuses, headers, bodies), which the
// full local server cannot produce on demand. Building, the action call,
// classification, retries, deadlines, redirects and the log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "api/auth.h"
#include "api/http_internal.h"
#include "api/http_test_util.h"
#include "api/text.h"
#include "base/crypto.h"
#include "base/text.h"
#include "testsupport/loopback_server.h"
#include "version/version.h"

namespace pellix::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::Harness;
using testing::Reply;
using testing::Seen;
using testing::ScriptServer;

TEST(NewTest, Checks) {
  // An empty want means the base is accepted. "  / " has nothing left after trimming, so it is
  // reported as absent, not as malformed; the last base loses both of its trailing slashes.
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
    // With a transport present, a failure in this table can come only from the base address.
    o.client.transport = NewPlatformTransport();
    o.base = c.base;
    auto h = New(o);
    EXPECT_EQ(h.ok() ? "" : h.error().Text(), c.want);
    if (h.ok()) {
      EXPECT_EQ((*h)->BaseURL(), "https://files.example.com");
    }
  }
  // The caller owns the transport; there is none to fall back on.
  HTTPOptions o;
  // A valid base, so that the absent transport is the one thing left to fail on.
  o.base = "https://files.example.com";
  auto h = New(o);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "api: no transport");
}

TEST(HTTPTest, ActionCallShapeAndHeaders) {
  Harness h;
  // The id arrives as a JSON number, while CreateFolder hands it out as the string "42".
  h.srv.Push({200, R"({"success":true,"id":42})", {}});
  auto id = h.client->CreateFolder(Context::Background(), "New folder & more", "7");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "42");
  auto seen = h.srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api");
  // The keys are in ascending order, which makes the body predictable enough to compare whole. The
  // "&" in the name must become %26, or it would start a new form field.
  EXPECT_EQ(s.body, "action=create_folder&name=New+folder+%26+more&parent_id=7");
  // An absent header reads as an empty string, so a lost header fails its comparison instead of
  // dereferencing the end iterator.
  auto hv = [&](const char* k) {
    auto it = s.headers.find(k);
    return it == s.headers.end() ? std::string() : it->second;
  };
  // The same token travels in two headers, with the "Bearer " prefix in this one and bare in the
  // next.
  EXPECT_EQ(hv("Authorization"), "Bearer pfx_secret-token");
  EXPECT_EQ(hv("X-Pellix-Token"), "pfx_secret-token");
  EXPECT_EQ(hv("X-Workspace-Id"), "ws1");
  EXPECT_EQ(hv("Accept"), "application/json");
  EXPECT_EQ(hv("User-Agent"), version::UserAgent());
}

TEST(HTTPTest, Classification) {
  // The rows also fix which sign wins when several are present. A gone flag or an expired or lost
  // upload session outranks the status, so a 404 can mean kUploadGone; a quota flag turns both 413
  // and 400 into kQuota. Message matching ignores case. A server code is reduced before it is
  // kept: the control character, the space and the "!" are dropped, leaving "badname".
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
    // A fresh harness for each row keeps the request count below to this row's call.
    Harness h;
    h.srv.Push({c.status, c.body, {}});
    Error e = h.client->Rename(Context::Background(), "1", "x");
    // The failure is looked up inside the error; the null check must stop the row, since the lines
    // after it dereference the pointer.
    const Failure* f = AsFailure(e);
    ASSERT_NE(f, nullptr) << e.Text();
    EXPECT_EQ(f->kind, c.want) << e.Text();
    EXPECT_EQ(f->http, c.status);
    EXPECT_EQ(f->server_code, c.code);
    EXPECT_EQ(h.srv.seen().size(), 1u);  // none of these is retried
  }
}

TEST(HTTPTest, TransientAnswersAreRetried) {
  // first_wait shows where the delay comes from. Without a hint it is the first back-off step, 750
  // ms. A Retry-After header of 7 means seconds, whereas retry_after "1500" in the body means
  // milliseconds. A 429 without either waits 30 s, and a wait flag 2 s, even though that answer
  // says success.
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
    // One retry is allowed, so a call makes two requests with one wait between them.
    Harness h(1);
    h.srv.Push(c.reply);
    // The second copy answers the retry; its failure is the one the caller finally gets.
    h.srv.Push(c.reply);
    Error e = h.client->Rename(Context::Background(), "1", "x");
    const Failure* f = AsFailure(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.want);
    // A web page is replaced by a fixed sentence, while a short plain body such as "hello" is
    // passed on as the message.
    EXPECT_EQ(f->message, c.message);
    EXPECT_EQ(h.srv.seen().size(), 2u);
    ASSERT_EQ(h.waits.size(), 1u);
    EXPECT_EQ(h.waits[0], c.first_wait);
  }
}

TEST(HTTPTest, BackoffWaits) {
  Harness h(3);
  // Four answers for one first try and three retries; the last failure is returned without a
  // further wait.
  for (int i = 0; i < 4; i++) h.srv.Push({503, R"({"success":false})", {}});
  Error e = h.client->Rename(Context::Background(), "1", "x");
  EXPECT_TRUE(IsKind(e, Kind::kServer));
  EXPECT_EQ(h.srv.seen().size(), 4u);
  // Half the base delay plus half of the other half (the fake draws 0.5).
  std::vector<nanoseconds> want = {milliseconds(750), milliseconds(1500), milliseconds(3000)};
  EXPECT_EQ(h.waits, want);
  int retry_lines = 0;
  // HasPrefix adds 1 for each retry line, so other log lines do not disturb the count.
  for (const auto& l : h.logs) retry_lines += HasPrefix(l, "retry rename in ");
  EXPECT_EQ(retry_lines, 3);
  EXPECT_NE(std::find(h.logs.begin(), h.logs.end(), "retry rename in 750ms (server)"),
            h.logs.end());
}

TEST(HTTPTest, JitterRange) {
  // The two ends of the range a RandFunc may return: 0 gives the shortest wait, 0.999999 almost
  // the longest.
  for (double r : {0.0, 0.999999}) {
    HTTPOptions o;
    o.client.transport = NewPlatformTransport();
    o.base = "https://files.example.com";
    o.rnd = [r] { return r; };
    auto h = New(o);
    ASSERT_TRUE(h.ok());
    for (int k = 1; k <= 8; k++) {
      // The unjittered delay for attempt k: 1, 2, 4 and so on up to 32 s at k = 6, then 60 s,
      // because 64 at k = 7 is cut to the cap.
      nanoseconds base = std::chrono::seconds(std::min(60LL, 1LL << (k - 1)));
      // A zero hint stands for no hint, which leaves the computed delay in force.
      nanoseconds w = HTTPInternal::Backoff(**h, k, milliseconds(0));
      EXPECT_GE(w, base / 2);
      EXPECT_LE(w, base);
    }
    // A server hint is used as it is: 120 s comes back whole for both draws, although it exceeds
    // the 60 s cap.
    EXPECT_EQ(HTTPInternal::Backoff(**h, 9, milliseconds(120000)), milliseconds(120000));
  }
}

TEST(HTTPTest, UnauthorizedCallsOnUnauthOnce) {
  Harness h;
  // Two answers, because the second call still goes to the server; it is the callback that is
  // limited, not the calls.
  h.srv.Push({401, R"({"success":false})", {}});
  h.srv.Push({401, R"({"success":false})", {}});
  EXPECT_TRUE(IsFatal(h.client->Logout(Context::Background())));
  EXPECT_TRUE(IsFatal(h.client->Logout(Context::Background())));
  // The limit holds across calls on one client, not just within a single call.
  EXPECT_EQ(h.unauth, 1);
}

class FailingToken : public TokenSource {
 public:
  // Stands for a stored sign-in that cannot be read. The user message checked below replaces this
  // text with advice to sign in again.
  Result<std::string> Token() const override { return Error::New("keyring locked"); }
};

TEST(HTTPTest, TokenErrorIsUnauthorized) {
  ScriptServer srv;
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = srv.url();
  o.token = std::make_shared<FailingToken>();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Error e = (*h)->Logout(Context::Background());
  const Failure* f = AsFailure(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kUnauthorized);
  EXPECT_EQ(f->UserMessage(), "Could not read the saved sign-in. Sign in again.");
  // The token is read before anything is sent, so a failure there leaves the server without a
  // request.
  EXPECT_TRUE(srv.seen().empty());
}

TEST(HTTPTest, NetworkFailureAndCancel) {
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = "http://127.0.0.1:1";  // nothing listens on port 1
  // Without retries the call makes one attempt, which is what lets the test expect exactly one log
  // line.
  o.max_retries = 0;
  std::vector<std::string> logs;
  o.log = [&](const std::string& l) { logs.push_back(l); };
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Error e = (*h)->Logout(Context::Background());
  EXPECT_TRUE(IsKind(e, Kind::kNetwork)) << e.Text();
  EXPECT_TRUE(IsTransient(e));
  ASSERT_EQ(logs.size(), 1u);
  // The log names the action sent to the server, mobile_logout, not the method Logout. The elapsed
  // time varies, so just the prefix is compared.
  EXPECT_TRUE(HasPrefix(logs[0], "mobile_logout: transport error after ")) << logs[0];

  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call starts. The failure keeps the kind kNetwork but still wraps
  // kErrCanceled, so a caller can tell a cancel from a lost connection by asking Is.
  ctx.Cancel();
  Error c = (*h)->Logout(ctx);
  EXPECT_TRUE(IsKind(c, Kind::kNetwork));
  EXPECT_TRUE(Is(c, kErrCanceled)) << c.Text();
}

// A deadline bounds the wait for a slow answer on both transports (under
// Wine too: the WinHTTP time limits come from the deadline).
TEST(HTTPTest, DeadlineEndsSlowAnswer) {
  testsupport::LoopbackServer srv;
  // Atomic because the handler reads it on a server thread while the test thread sets it.
  std::atomic<bool> release{false};
  srv.Server().Post("/api", [&](const httplib::Request&, httplib::Response& res) {
    // Sleeps in short steps so that the handler notices release within about 25 ms.
    for (int i = 0; i < 200 && !release; i++) std::this_thread::sleep_for(milliseconds(25));
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(srv.Start().ok());
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = srv.Url();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Error e = (*h)->Logout(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Set before Stop, so that a handler still sleeping can finish early rather than run out its
  // full delay.
  release = true;
  srv.Stop();
  EXPECT_TRUE(Is(e, kErrDeadlineExceeded)) << e.Text();
  // The answer would take 5 s; the bound is loose for a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(HTTPTest, ActionCallsAreNeverRedirected) {
  // No retries: the refusal surfaces as a network failure, a kind that counts as transient, and
  // would otherwise be tried again.
  Harness h(0);
  h.srv.Push({302, "", {{"Location", "/elsewhere"}}});
  Error e = h.client->Logout(Context::Background());
  EXPECT_TRUE(IsKind(e, Kind::kNetwork));
  // Searched for within the text, because Do puts the method and address in front of the policy's
  // reason.
  EXPECT_NE(e.Text().find("the server tried to redirect an API call, which is never allowed"),
            std::string::npos)
      << e.Text();
  // One request in total shows that the Location address was not asked for.
  EXPECT_EQ(h.srv.seen().size(), 1u);
}

TEST(RedirectTest, Policy) {
  // Every request built here carries credentials, including the follow-up, so the header checks
  // below have something to find if the removal fails.
  auto req = [](std::string url, bool action = false) {
    Request r;
    r.url = std::move(url);
    r.action_call = action;
    SetHeader(r.headers, "Authorization", "Bearer x");
    SetHeader(r.headers, "Cookie", "a=b");
    return r;
  };
  // via is what was already sent. The first row differs from its target just in letter case, which
  // is allowed; a port is part of the host, so 444 is refused. With five requests sent, the fifth
  // redirect is one too many.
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
    // Checked for the refused rows as well, since the policy strips the headers before it decides.
    EXPECT_EQ(FindHeader(next.headers, "Authorization"), nullptr);
    EXPECT_EQ(FindHeader(next.headers, "Cookie"), nullptr);
  }
}

TEST(SecretsTest, LogHasNoTokenOrQuery) {
  Harness h(1, "pfx_TOPSECRET");
  h.srv.Push({200, R"({"success":true,"items":[]})", {}});
  ASSERT_TRUE(h.client->SyncTree(Context::Background(), "").ok());
  // The 500 is transient and uses up the single retry, whose answer is the 401. One Rename thus
  // covers both a retry and an unauthorized failure in the log.
  h.srv.Push({500, "{}", {}});
  h.srv.Push({401, R"({"success":false})", {}});
  (void)h.client->Rename(Context::Background(), "1", "n");
  // The signed address holds its secret in the query. The Download below then requests it, giving
  // that query a chance to reach the log.
  h.srv.Push({200, R"({"success":true,"url":"/dl/x?sig=SIGSECRET"})", {}});
  auto u = h.client->SignedURL(Context::Background(), "1", 60);
  ASSERT_TRUE(u.ok());
  h.srv.Push({200, "abc", {}});
  (void)h.client->Download(Context::Background(), *u, 0);
  h.srv.Push({200, R"({"success":true})", {}});
  (void)h.client->UploadChunk(Context::Background(), "KEYSECRET", 0, "x", "");
  // A transport failure naming an address with a query.
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = "http://127.0.0.1:1";
  o.token = std::make_shared<StaticToken>("pfx_TOPSECRET");
  // Lines from this second client join the first one's list, so one loop checks them all.
  o.log = [&](const std::string& l) { h.logs.push_back(l); };
  auto dead = New(o);
  ASSERT_TRUE(dead.ok());
  (void)(*dead)->UploadChunk(Context::Background(), "KEYSECRET", 0, "x", "");
  // Without this, an empty log would pass the loop below with nothing examined.
  ASSERT_FALSE(h.logs.empty());
  for (const std::string& l : h.logs) {
    SCOPED_TRACE(l);
    // The search leaves out the "pfx_" prefix, so a token logged without its beginning is caught
    // too.
    EXPECT_EQ(l.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(l.find("Bearer"), std::string::npos);
    EXPECT_EQ(l.find("SIGSECRET"), std::string::npos);
    EXPECT_EQ(l.find("KEYSECRET"), std::string::npos);
  }
}


// ---------------------------------------------------------------------------
// Sign-in.

}  // namespace
}  // namespace pellix::api
