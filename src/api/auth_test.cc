// Browser and pairing-code sign-in against the scripted server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "api/auth.h"
#include "api/http_internal.h"
#include "api/http_test_util.h"
#include "api/text.h"
#include "base/crypto.h"
#include "base/text.h"
#include "fsx/testing/launch_file_reader.h"
#include "fsx/user_dirs.h"
#include "httpd/test_client.h"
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

// Recomputes the challenge from the verifier's text, then tries the redirect check on both sides
// of its limits.
TEST(AuthTest, PKCEAndRedirectCheck) {
  auto p = NewPKCE();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(p->challenge.size(), 43u);
  Sha256Digest d = Sha256Of(p->verifier);
  EXPECT_EQ(p->challenge, Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), 32)));
  // 24 bytes are 192 bits, at 6 bits a character.
  EXPECT_EQ(randomURLSafe(24)->size(), 32u);
  // The two good ports are the ends of the range. Of the bad ones, 80 has too few digits, 65536 is
  // one too high, 012345 has six digits, and the others differ in scheme, host or the trailing
  // slash.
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

// Stands in for the user's browser. Learn has to run before Visit, because it fills in the
// redirect address and the state that the later visits use.
struct Browser {
  std::string start, redirect, state, authorize;
  // Plays the browser's visit to the redirect address.
  httplib::Result Visit(const std::string& query) {
    auto u = ParseURL(redirect);
    httplib::Client c("127.0.0.1", std::stoi(u->Port()));
    return c.Get(("/callback?" + query).c_str());
  }
  // Plays the browser's first visit: the one-time local address it was
  // given, which sends it on to the authorize page.
  void Learn(const std::string& launch_file) {
    // The file is read before the visit, since that visit removes it.
    start = fsx::testing::LaunchFileAddress(launch_file);
    auto s = ParseURL(start);
    // A failed ASSERT returns from Learn only. The calling test goes on with the fields still
    // empty.
    ASSERT_TRUE(s.ok()) << launch_file;
    httplib::Client local("127.0.0.1", std::stoi(s->Port()));
    // The client does not follow redirects by default, so the 303 and its Location can be read
    // here.
    auto hop = local.Get(s->RequestURI().c_str());
    ASSERT_TRUE(hop);
    ASSERT_EQ(hop->status, 303);
    authorize = hop->get_header_value("Location");
    auto u = ParseURL(authorize);
    httplib::Params params;
    // Parsing also undoes the percent escapes, which leaves redirect as a plain address that Visit
    // can parse.
    httplib::detail::parse_query_text(u->raw_query, params);
    redirect = params.find("redirect_uri")->second;
    state = params.find("state")->second;
  }
};

// The two scripted replies serve the token request and then the session request. The whole browser
// part runs inside open_browser, so the callback is already in the slot by the time SignIn starts
// to wait for it.
TEST(AuthTest, BrowserFlowEndToEnd) {
  ScriptServer service;
  service.Push({200, R"({"success":true,"access_token":"pfx_tok","device":{"name":"My PC"},
      "user":{"email":"a@b.example","name":""}})", {}});
  service.Push({200, R"({"success":true,"user":{"name":"Ann"},"current_workspace_id":"w9"})", {}});
  Browser b;
  std::vector<std::string> logs;
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  // The extra slash has to be trimmed; the authorize prefix checked further down has a single one.
  o.base = service.url() + "/";
  o.os_version = "Windows";
  o.log = [&](const std::string& l) { logs.push_back(l); };
  o.open_browser = [&](const std::string& addr) {
    b.Learn(addr);
    // Bad callbacks come first on purpose: if one of them filled the slot, the good code after
    // them would be ignored and the sign-in would fail.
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
    // Success is reported although the last callback said access_denied, because the slot kept the
    // first one.
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->access_token, "pfx_tok");
  EXPECT_EQ(r->device_name, "My PC");
  EXPECT_EQ(r->user_email, "a@b.example");
  // The token reply has a blank name, so this comes from the session, while the email above comes
  // from the token reply.
  EXPECT_EQ(r->user_name, "Ann");
  EXPECT_EQ(r->workspace_id, "w9");
  EXPECT_TRUE(HasPrefix(b.authorize, service.url() + "/mobile/authorize?code_challenge="));
  EXPECT_NE(b.authorize.find("&platform=" + version::System() + "&"), std::string::npos);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto p = [&](const char* k) { return seen[0].params.find(k)->second; };
  // SignIn does not put this in its form; it is the call name that exchange passes on.
  EXPECT_EQ(p("action"), "mobile_token");
  EXPECT_EQ(p("grant_type"), "authorization_code");
  EXPECT_EQ(p("code"), "THECODE");
  EXPECT_EQ(p("redirect_uri"), b.redirect);
  EXPECT_EQ(p("device_name"), fsx::DeviceName());
  EXPECT_EQ(p("platform"), version::System());
  EXPECT_EQ(p("os_version"), "Windows");
  EXPECT_EQ(p("app_version"), version::kVersion);
  // Does the server's part of the proof: the hash of the verifier sent with the code must be the
  // challenge seen earlier in the authorize address.
  Sha256Digest d = Sha256Of(p("code_verifier"));
  EXPECT_NE(b.authorize.find("code_challenge=" +
                             Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), 32))),
            std::string::npos);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer pfx_tok");
  ASSERT_FALSE(logs.empty());
  // The logged address ends before the query, so the state and the challenge stay out of the log.
  EXPECT_EQ(logs[0], "sign-in: opening " + service.url() + "/mobile/authorize");
  // The local server is gone once the flow has ended.
  httplib::Client gone("127.0.0.1", std::stoi(ParseURL(b.redirect)->Port()));
  // A false result means that no answer came at all, unlike the 404 or 400 of a running server.
  EXPECT_FALSE(gone.Get("/callback"));
}

// Local programs that connect to the sign-in port and send their headers a
// byte at a time, each read well inside any per-read limit, do not keep the
// browser's callback from being answered.
TEST(AuthTest, CallbackAnsweredWhileConnectionsTrickle) {
  ScriptServer service;
  service.Push({200, R"({"success":true,"access_token":"pfx_tok","device":{"name":"My PC"},
      "user":{"email":"a@b.example","name":"Ann"}})", {}});
  service.Push({200, R"({"success":true,"current_workspace_id":"w9"})", {}});
  Browser b;
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = service.url();
  o.open_browser = [&](const std::string& addr) {
    b.Learn(addr);
    int port = std::stoi(ParseURL(b.redirect)->Port());
    boost::asio::io_context io;
    std::vector<std::unique_ptr<httpd::testing::RawConnection>> slow;
    // Thirty connections against two workers, so a server that tied up a worker for each would
    // have none left. The blank line that ends the headers is never sent, which leaves every
    // request unfinished.
    for (int i = 0; i < 30; i++) {
      slow.push_back(std::make_unique<httpd::testing::RawConnection>(io, port));
      EXPECT_TRUE(slow.back()->ok());
      (void)slow.back()->Send("GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    std::atomic<bool> fresh_done{false};
    // The load, not a synchronisation: a byte to each every 50 ms.
    std::jthread trickler([&] {
      // At one byte every 50 ms, a connection adds about 200 bytes in the 10 seconds allowed for
      // headers, far below the 16384-byte limit, so size is not what ends it.
      while (!fresh_done) {
        for (auto& c : slow) (void)c->Send("a");
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
    auto ok = b.Visit("state=" + b.state + "&code=THECODE");
    fresh_done = true;
    // Joined before slow goes out of scope, because the thread writes through those connections.
    trickler.join();
    EXPECT_TRUE(ok);
    // EXPECT_TRUE does not stop the test, so a failed visit must not be dereferenced here.
    if (ok) {
      EXPECT_EQ(ok->status, 200);
    }
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->access_token, "pfx_tok");
}

// The browser is handed only the path of a private file that forwards to a
// one-time local address: a command line that shows the path tells nobody
// the address or the state, and once the browser has been there the file is
// gone and the address leads nowhere. Callbacks without the state change
// nothing.
TEST(AuthTest, BrowserIsGivenAOneTimeAddress) {
  ScriptServer service;
  service.Push({200, R"({"success":true,"access_token":"pfx_tok","user":{"email":"a@b"}})", {}});
  service.Push({200, R"({"success":true,"current_workspace_id":"w1"})", {}});
  Browser b;
  std::string given, addr;
  bool gone_after_visit = false;
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = service.url();
  o.open_browser = [&](const std::string& file) {
    given = file;
    // Reads the address without visiting it, so the wrong guesses below are made while it is still
    // unused.
    addr = fsx::testing::LaunchFileAddress(file);
    fsx::testing::ExpectPrivateLaunchFile(file);
    auto u = ParseURL(addr);
    EXPECT_TRUE(u.ok()) << file;
    // Fatal gtest assertions need a function that returns void. This lambda returns an Error, so
    // it checks by hand and leaves.
    if (!u.ok()) return Error::New("bad address");
    httplib::Client local("127.0.0.1", std::stoi(u->Port()));
    // The first token has the real length of 32 and fails only on its content; the other two fail
    // on length. None may use up the address, or Learn would get a 404 below.
    struct Case {
      const char* name;
      std::string path;
    } wrong[] = {
        {"another token", "/start/" + std::string(32, 'A')},
        {"a shorter token", u->RequestURI().substr(0, u->RequestURI().size() - 1)},
        {"no token", "/start/"},
    };
    for (const Case& c : wrong) {
      SCOPED_TRACE(c.name);
      auto res = local.Get(c.path.c_str());
      if (!res) {
        ADD_FAILURE() << "no answer";
        continue;
      }
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "Not found.");
    }
    // Another program guessing at the state: nothing ends the sign-in.
    for (const char* forged : {"/callback?error=access_denied",
                               "/callback?state=&error=access_denied",
                               "/callback?state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&error=access_denied"}) {
      SCOPED_TRACE(forged);
      // The state of 32 letters passes the length check and is refused by the comparison itself,
      // while the absent and the empty state already fail on length.
      auto res = local.Get(forged);
      EXPECT_TRUE(res && res->status == 400);
    }
    b.Learn(file);
    // Recorded during the flow, because the file is also removed when the flow ends and a later
    // check could not tell the two apart.
    gone_after_visit = !fsx::testing::LaunchFileExists(file);
    // The second visit must not reveal the authorize address either, hence the check for an empty
    // Location.
    auto again = local.Get(u->RequestURI().c_str());
    EXPECT_TRUE(again && again->status == 404 && again->get_header_value("Location").empty());
    EXPECT_EQ(b.Visit("state=" + b.state + "&code=C")->status, 200);
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->workspace_id, "w1");
  EXPECT_TRUE(std::regex_match(addr, std::regex(R"(http://127\.0\.0\.1:\d+/start/[A-Za-z0-9_-]{32})")))
      << addr;
  EXPECT_TRUE(HasSuffix(given, "open.html")) << given;
  EXPECT_TRUE(gone_after_visit) << given;
  EXPECT_FALSE(fsx::testing::LaunchFileExists(given));
  // An empty string is found at position 0 of any text, so without this the search below would
  // fail for a misleading reason.
  ASSERT_FALSE(b.state.empty());
  // The two secrets are the state and the one-time token, which is whatever follows the last slash
  // of the local address.
  for (const std::string& secret : {b.state, addr.substr(addr.rfind('/') + 1)}) {
    EXPECT_EQ(given.find(secret), std::string::npos) << given;
  }
  EXPECT_EQ(given.find("authorize"), std::string::npos);
  EXPECT_TRUE(HasPrefix(b.authorize, service.url() + "/mobile/authorize?"));
}

// The first part sends callbacks that have the right state but no code. No replies are scripted,
// since none of these may get as far as the token request.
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
    o.client.transport = NewPlatformTransport();
    o.base = service.url();
    o.open_browser = [&](const std::string& addr) {
      b.Learn(addr);
      auto res = b.Visit("state=" + b.state + c.query);
      // The empty query gets this page too, because the handler turns it into an error before
      // choosing the page.
      EXPECT_NE(res->body.find("<title>Sign-in cancelled</title>"), std::string::npos);
      return Error();
    };
    auto r = SignIn(Context::Background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(service.seen().empty());
  }
  // These options are carried through the remaining cases, each changing only what it needs. The
  // order therefore matters, and base is put back after the blank one.
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  // No case below sends a request to this address, as each ends before the exchange.
  o.base = "http://127.0.0.1:1";
  // Without open_browser nobody visits the local server, so the wait runs into this limit.
  o.timeout = std::chrono::milliseconds(50);
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "sign-in timed out before the browser came back");
  // The callback's own text, "no browser", does not show up; the caller gets the address to open
  // instead.
  o.open_browser = [](const std::string&) { return Error::New("no browser"); };
  auto r = SignIn(Context::Background(), o);
  EXPECT_TRUE(HasPrefix(r.error().Text(),
                        "could not open your browser. Open this address by hand: "
                        "http://127.0.0.1:1/mobile/authorize?code_challenge="));
  // Trims to "/" and then to nothing.
  o.base = " / ";
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(), "api: SignIn needs a BaseURL");
  o.base = "http://127.0.0.1:1";
  o.listen = [](httpd::Server&) -> Result<int> { return Error::New("busy"); };
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "could not open a local port for sign-in: busy");
  // The hook binds nothing and just claims a port below 1024, which the redirect check refuses
  // before the server is started.
  o.listen = [](httpd::Server&) -> Result<int> { return 80; };
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(),
            "the local sign-in port 80 cannot be used; try again");
  // Without a transport nothing starts: no port, no browser.
  o.client.transport = nullptr;
  // Both hooks fail with texts of their own, so if SignIn got as far as either, the message would
  // show it.
  o.listen = [](httpd::Server&) -> Result<int> { return Error::New("listened"); };
  o.open_browser = [](const std::string&) { return Error::New("opened"); };
  EXPECT_EQ(SignIn(Context::Background(), o).error().Text(), "api: no transport");
}

// Runs the pairing route four times against one scripted server, so every reply pushed has to be
// used up by the call that follows it.
TEST(AuthTest, PairingFlow) {
  ScriptServer service;
  const HTTPClient web{NewPlatformTransport()};
  service.Push({200, R"({"success":true,"access_token":"pfx_p","user":{"email":"x@y"}})", {}});
  service.Push({200, R"({"success":true,"user":{"email":"s@y","name":"Sam"},
      "workspaces":[{"id":"a"},{"id":"b","current":true}]})", {}});
  // The padding and lower case test how the code is tidied. The empty device name asks for the
  // default, and the null log function turns logging off.
  auto r = PairingSignIn(Context::Background(), service.url(), "  abc123 ", "", web, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->user_email, "x@y");
  EXPECT_EQ(r->user_name, "Sam");
  // This session has no current_workspace_id; the id comes from the workspace marked as current.
  EXPECT_EQ(r->workspace_id, "b");
  auto seen = service.seen();
  EXPECT_EQ(seen[0].params.find("code")->second, "ABC123");
  EXPECT_EQ(seen[0].params.find("grant_type")->second, "pairing");
  EXPECT_EQ(seen[0].params.find("device_name")->second, fsx::DeviceName());
  EXPECT_EQ(seen[0].params.find("platform")->second, version::System());

  // Five characters are refused locally, which the unchanged count of two requests confirms.
  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "abcde", "", web, nullptr)
                .error().Text(),
            "that pairing code looks too short");
  EXPECT_EQ(service.seen().size(), 2u);

  // One reply is enough, because the wrong prefix ends the sign-in before the session is
  // requested.
  service.Push({200, R"({"success":true,"access_token":"tok_nope"})", {}});
  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "ABCDEF", "", web, nullptr)
                .error().Text(),
            "the server did not return a usable sign-in token");

  service.Push({200, R"({"success":true,"access_token":"pfx_q"})", {}});
  // A lone workspace that is not marked as current is not picked automatically. The message names
  // only the host, so the port of the scripted server is missing from it.
  service.Push({200, R"({"success":true,"workspaces":[{"id":"a"}]})", {}});
  EXPECT_EQ(PairingSignIn(Context::Background(), service.url(), "ABCDEF", "", web, nullptr)
                .error().Text(),
            "the account has no workspace selected; open 127.0.0.1 once and try again");
}

}  // namespace
}  // namespace pellix::api
