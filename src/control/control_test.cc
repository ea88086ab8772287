/*
 * Drives a live control Server over loopback, with hand-made HTTP requests and through Client, and
 * judges each outcome by the answer and by what reached a recording Commands object. The fixture
 * serves from a temporary folder and reads the handshake file back, so tests hold the port, secret
 * and nonce a real client would find. Request and wrong-secret counts build up within a test, so
 * the number and order of requests matter in the limit tests. The client tests near the end swap
 * in a fake HTTP server to choose the answers, and the limiter test passes in its own times
 * instead of waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "control/control.h"
#include "control/control_internal.h"
#include "control/control_test_util.h"
#include "control/test_socket.h"
#include "httpd/test_client.h"

namespace pellix::control {
namespace {

using testing::Answer;
using testing::RecordingCommands;
using testing::Send;
using testing::TempDir;

// Starts one server per test in a folder of its own. Setup sends no HTTP request, so a test that
// counts requests starts from zero.
class ControlTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may use server_ and hs_
  // without checking them again.
  void SetUp() override {
    Result<std::unique_ptr<Server>> s = Server::Serve(dir_.Path(), "/sync/root", "1.2.3", cmds_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    // Reads the file through the same readFile and DecodeHandshake that Client::Dial uses, so the
    // fixture knows only what a client could learn.
    Result<std::string> text = detail::readFile(handshakePath());
    ASSERT_TRUE(text.ok()) << text.error().Text();
    Result<Handshake> hs = DecodeHandshake(text.value());
    ASSERT_TRUE(hs.ok()) << hs.error().Text();
    hs_ = hs.value();
  }

  std::string handshakePath() const { return dir_.Path() + "/control.json"; }
  // Headers that pass the Host and secret checks. Tests start from these and spoil one thing, so
  // that a refusal has a single cause. The Host value needs the port, as an address alone is
  // refused.
  httplib::Headers good() const {
    return {{"Host", "127.0.0.1:" + std::to_string(hs_.port)}, {"X-Pellix-Control", hs_.secret}};
  }
  Answer post(const std::string& path, httplib::Headers h) {
    return Send(hs_.port, "POST", path, h);
  }

  // The order matters: members are destroyed from the last to the first, so the server goes before
  // the Commands it calls, which must outlive it, and before the folder that holds its handshake
  // file.
  TempDir dir_;
  RecordingCommands cmds_;
  std::unique_ptr<Server> server_;
  Handshake hs_;
};

TEST_F(ControlTest, HandshakeFile) {
  EXPECT_EQ(hs_.port, server_->Port());
  EXPECT_EQ(hs_.secret.size(), 48u);
  EXPECT_EQ(hs_.nonce.size(), 32u);
  EXPECT_EQ(hs_.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hs_.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hs_.pid, detail::currentPid());
  EXPECT_EQ(hs_.version, "1.2.3");
  EXPECT_EQ(hs_.root, "/sync/root");
  // A time such as 2025-03-01T12:00:00Z has 20 characters: 10 for the date, the T, 8 for the time
  // and the Z. Fractions of a second or a numeric offset would change the length.
  ASSERT_EQ(hs_.started.size(), 20u) << hs_.started;
  EXPECT_EQ(hs_.started.back(), 'Z');
  std::string text = detail::readFile(handshakePath()).value();
  // Encoding the decoded handshake must give back the file's exact text, so decoding has lost no
  // field and changed no value.
  EXPECT_EQ(text, EncodeHandshake(hs_));
  // The 12 characters are the brace, the line break, two blanks, the quoted key (6), the colon and
  // a blank. They pin both the indentation and port as the first key.
  EXPECT_EQ(text.substr(0, 12), "{\n  \"port\": ");
  EXPECT_LT(text.find("\"secret\""), text.find("\"nonce\""));
  EXPECT_LT(text.find("\"root\""), text.find("\"started\""));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(detail::checkOwnerOnly(handshakePath()).ok());

  // The first Close must take the file away, so that new clients stop finding the daemon. The
  // second finds nothing left to do and still reports success.
  ASSERT_TRUE(server_->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(handshakePath()));
  EXPECT_TRUE(server_->Close().ok());
}

// Sends each route once and compares the answer and the commands it ran. An unknown path gives 404
// with the secret but 403 without it, so a caller lacking the secret cannot learn which paths
// exist. In the select row %20, %2F and %C3%BC must reach the command decoded, as a blank, a slash
// and the two UTF-8 bytes of one letter.
TEST_F(ControlTest, Routes) {
  std::string nf = "404 page not found\n";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool secret;
    int status;
    std::string body;  // "" : not compared
    // What the recorder must have gained from this one request. A command that fails is still
    // listed, since it ran and its error became the 400; a 403, 404 or 405 must list nothing.
    std::vector<std::string> calls;
  } cases[] = {
      {"GET status", "GET", "/status", true, 200,
       "{\"ok\":true,\"result\":{\"state\":\"up_to_date\",\"message\":\"Up to date.\"}}\n",
       {"status"}},
      {"POST problems", "POST", "/problems", true, 200, "{\"ok\":true,\"result\":[]}\n",
       {"problems"}},
      {"GET activity", "GET", "/activity", true, 200, "", {"activity"}},
      {"folders error", "GET", "/folders", true, 400,
       "{\"error\":\"the folder list is not available yet; it appears after the first sync\"}\n",
       {"folders"}},
      {"sync", "POST", "/sync", true, 200, "{\"ok\":true,\"result\":null}\n", {"sync"}},
      {"pause", "POST", "/pause", true, 200, "", {"pause"}},
      {"resume", "POST", "/resume", true, 200, "", {"resume"}},
      {"select", "POST", "/select?folder=a%20b%2F%C3%BC", true, 200, "", {"select a b/\xC3\xBC"}},
      {"deselect", "POST", "/deselect?folder=Photos", true, 200, "", {"deselect Photos"}},
      {"select empty", "POST", "/select?folder=", true, 400,
       "{\"error\":\"that is not a folder inside the Pellix Files folder\"}\n", {"select "}},
      {"holds keep", "POST", "/holds/keep", true, 200, "", {"holds keep"}},
      {"holds remove", "POST", "/holds/remove", true, 200, "", {"holds remove"}},
      {"signout", "POST", "/signout", true, 200, "", {"signout"}},
      {"unknown path", "POST", "/nope", true, 404, nf, {}},
      {"unknown path without secret", "POST", "/nope", false, 403, "forbidden\n", {}},
      {"GET quit", "GET", "/quit", true, 405, "method not allowed\n", {}},
      {"GET pause", "GET", "/pause", true, 405, "method not allowed\n", {}},
      {"PUT status", "PUT", "/status", true, 405, "method not allowed\n", {}},
      {"DELETE sync", "DELETE", "/sync", true, 405, "method not allowed\n", {}},
  };
  // How many recorded calls belong to earlier rows. The recorder only grows during the loop, so
  // the calls from this index on are the ones the current row caused.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h = good();
    if (!c.secret) h.erase("X-Pellix-Control");
    Answer a = Send(hs_.port, c.method, c.path, h);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // A refused method must name the one to use.
    if (c.status == 405) {
      EXPECT_EQ(a.headers.find("Allow")->second, "POST");
    }
    if (c.status == 200 || c.status == 400) {
      // Holds for failed commands too: a 400 carries the same JSON envelope and must not be cached
      // either.
      EXPECT_EQ(a.headers.find("Content-Type")->second, "application/json");
      EXPECT_EQ(a.headers.find("Cache-Control")->second, "no-store");
    }
    std::vector<std::string> calls = cmds_.calls();
    std::vector<std::string> fresh(calls.begin() + seen, calls.end());
    seen = calls.size();
    EXPECT_EQ(fresh, c.calls);
  }
}

// Dial asks for the nonce before it trusts the port with the secret, so /hello has to answer
// without one.
TEST_F(ControlTest, HelloNeedsNoSecret) {
  httplib::Headers h = good();
  h.erase("X-Pellix-Control");
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Answer a = Send(hs_.port, method, "/hello", h);
    ASSERT_EQ(a.status, 200);
    Json j = ParseJson(a.body).value();
    EXPECT_EQ(j["result"]["nonce"], hs_.nonce);
    EXPECT_EQ(j["result"]["pid"], detail::currentPid());
    // Anybody who can reach the port may read this answer, so the secret must not appear in it.
    EXPECT_EQ(a.body.find(hs_.secret), std::string::npos);
  }
}

// None of these may run a command or show the secret.
TEST_F(ControlTest, HostileRequestsAreRefused) {
  std::string port = std::to_string(hs_.port);
  // Keeps the right length and changes only the first digit, so a check of the length alone would
  // let it through. An a becomes b and any other digit becomes a, so the result differs whatever
  // the secret is.
  std::string wrong = hs_.secret;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // The defaults let a row stop after its headers when it has no body and expects 403. The
  // oversized row carries the right secret and a good Host, so its 1048576 bytes against the 4096
  // of kBodyLimit are the sole cause of the 413.
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body = "";
    std::string content_type = "";
    int status = 403;
    bool counted = false;  // a wrong secret
  } cases[] = {
      {"no secret", {{"Host", "127.0.0.1:" + port}}, "", "", 403, true},
      {"wrong secret", {{"Host", "127.0.0.1:" + port}, {"X-Pellix-Control", wrong}}, "", "", 403,
       true},
      {"secret with a prefix only", {{"Host", "127.0.0.1:" + port},
                                     {"X-Pellix-Control", hs_.secret.substr(0, 47)}}, "", "", 403,
       true},
      {"secret with something after it", {{"Host", "127.0.0.1:" + port},
                                           {"X-Pellix-Control", hs_.secret + "0"}}, "", "", 403,
       true},
      {"web page origin",
       {{"Host", "127.0.0.1:" + port}, {"X-Pellix-Control", hs_.secret},
        {"Origin", "https://evil.example"}}},
      {"null origin",
       {{"Host", "127.0.0.1:" + port}, {"X-Pellix-Control", hs_.secret}, {"Origin", "null"}}},
      {"rebound host name",
       {{"Host", "evil.example:" + port}, {"X-Pellix-Control", hs_.secret}}},
      {"loopback without the port",
       {{"Host", "127.0.0.1"}, {"X-Pellix-Control", hs_.secret}}},
      {"loopback with another port",
       {{"Host", "127.0.0.1:1" + port}, {"X-Pellix-Control", hs_.secret}}},
      {"form post from a page",
       {{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, "a=1",
       "application/x-www-form-urlencoded"},
      {"multipart form without origin", {{"Host", "127.0.0.1:" + port}},
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--\r\n",
       "multipart/form-data; boundary=x", 403, true},
      {"text/plain beacon", {{"Host", "127.0.0.1:" + port}}, "hello", "text/plain", 403, true},
      {"oversized body",
       {{"Host", "127.0.0.1:" + port}, {"X-Pellix-Control", hs_.secret}},
       std::string(1 << 20, 'x'), "application/octet-stream", 413},
  };
  // Six rows are marked as counted; even if each of them were, three paths would make 18, under
  // the 20 that are let by. All 13 rows make 39 requests, far from 600.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three paths, so the counted refusals stay below the lock-out.
    for (const char* path : {"/pause", "/quit", "/holds/remove"}) {
      Answer a = Send(hs_.port, "POST", path, c.headers, c.body, c.content_type);
      EXPECT_EQ(a.status, c.status) << path;
      EXPECT_EQ(a.body.find(hs_.secret), std::string::npos);
    }
  }
  EXPECT_EQ(cmds_.calls(), std::vector<std::string>{});
  // Quit runs 100 ms after its answer, so the empty list above could still miss one on its way.
  // Waiting 300 ms gives a wrongly accepted /quit time to show.
  EXPECT_FALSE(cmds_.WaitForQuit(std::chrono::milliseconds(300)));
}

// Origin and Host refusals are not counted as wrong secrets: 25 of them leave
// the right secret working.
TEST_F(ControlTest, OriginRefusalsAreNotCounted) {
  httplib::Headers h = good();
  // The right secret stays in place, so the Origin header is the only ground for refusal.
  h.emplace("Origin", "https://evil.example");
  // If these counted as wrong secrets, 25 would pass the limit of 20 and the good request after
  // the loop would get 429.
  for (int i = 0; i < 25; i++) ASSERT_EQ(post("/status", h).status, 403);
  EXPECT_EQ(post("/status", good()).status, 200);
}

// What a web page can make a browser send here, many times over: each is
// refused, runs nothing, and counts neither as a request nor as a wrong
// secret, so the console's own calls still pass afterwards.
TEST_F(ControlTest, BrowserRequestsCountNowhere) {
  std::string host = "127.0.0.1:" + std::to_string(hs_.port);
  // One row spells its header name in lower case, because HTTP header names match in any case and
  // the check has to as well.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
  } cases[] = {
      // An <img> with its referrer turned off: Sec-Fetch-* and no secret.
      {"image", "GET", "/status",
       {{"Host", host}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"}}},
      {"image of a command", "GET", "/quit", {{"Host", host}, {"sec-fetch-dest", "image"}}},
      {"fetch without cors", "POST", "/pause",
       {{"Host", host}, {"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Mode", "no-cors"}}},
      {"link from a page", "GET", "/status",
       {{"Host", host}, {"Referer", "http://127.0.0.1:8000/page.html"}}},
      // An older browser's plain load: nothing marks it but the missing secret.
      {"no secret", "GET", "/status", {{"Host", host}}},
      {"no secret on a command", "POST", "/holds/remove", {{"Host", host}}},
      {"no secret on an unknown path", "POST", "/nope", {{"Host", host}}},
      // A page cannot add the secret, but should one appear beside browser
      // headers, the browser headers win.
      {"the secret beside Sec-Fetch", "POST", "/pause",
       {{"Host", host}, {"X-Pellix-Control", hs_.secret}, {"Sec-Fetch-Site", "cross-site"}}},
      {"the secret beside a referrer", "POST", "/pause",
       {{"Host", host}, {"X-Pellix-Control", hs_.secret}, {"Referer", "http://a.example/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thirty of one kind is more than the 20 wrong secrets allowed, so a counted row would turn to
    // 429 within its own loop. All nine rows together send 270 requests, below the 600 a minute,
    // so that limit cannot be the cause of a failure here.
    for (int i = 0; i < 30; i++) {
      Answer a = Send(hs_.port, c.method, c.path, c.headers);
      ASSERT_EQ(a.status, 403) << i;
      EXPECT_EQ(a.body, "forbidden\n");
    }
  }
  EXPECT_EQ(post("/status", good()).status, 200);
  Result<std::unique_ptr<Client>> cl = Client::Dial(dir_.Path());
  ASSERT_TRUE(cl.ok()) << cl.error().Text();
  EXPECT_TRUE(cl.value()->Call("/pause").ok());
  // The list holds just the pause although /status was asked for several times, by Dial among
  // others: changes() leaves out status reads, where calls() has them.
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{"pause"});
}

// A daemon that turns requests away for now is running: the client says so
// and when to try again, from the daemon's Retry-After.
TEST_F(ControlTest, ClientTellsARefusalForNow) {
  // Connected before the lock-out because Dial sends requests of its own and would be refused
  // afterwards. This covers a client that meets the 429 in Call; the Dial below covers the other
  // way.
  Result<std::unique_ptr<Client>> before = Client::Dial(dir_.Path());
  ASSERT_TRUE(before.ok());
  httplib::Headers bad = good();
  // Headers is a multimap, so emplace on its own would leave the right secret beside the wrong
  // one. The old value has to go first.
  bad.erase("X-Pellix-Control");
  bad.emplace("X-Pellix-Control", "0");
  // All 21 get 403, the last one too, because a wrong secret is counted only after the request was
  // let in. The refusals start with the next request.
  for (int i = 0; i < 21; i++) ASSERT_EQ(post("/status", bad).status, 403) << i;
  const std::string want =
      "the running copy of Pellix Files is refusing requests for now: it was sent too many "
      "requests or too many with a wrong secret; try again in 60 seconds";
  Result<std::string> call = before.value()->Call("/pause");
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(Is(call.error(), kErrRefusingForNow));
  EXPECT_EQ(call.error().Text(), want);
  // The file is intact and its process lives, so Dial gets as far as /hello, where the 429
  // arrives. dialFailure must pass that error on and not turn it into kErrNotRunning.
  Result<std::unique_ptr<Client>> dial = Client::Dial(dir_.Path());
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(Is(dial.error(), kErrRefusingForNow));
  EXPECT_FALSE(Is(dial.error(), kErrNotRunning));
  EXPECT_EQ(dial.error().Text(), want);
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

TEST_F(ControlTest, TwentyFirstWrongSecretLocksEveryoneOut) {
  httplib::Headers bad = good();
  bad.erase("X-Pellix-Control");
  bad.emplace("X-Pellix-Control", "0");
  for (int i = 0; i < 20; i++) ASSERT_EQ(post("/status", bad).status, 403) << i;
  // Twenty wrong secrets are still within the limit, so the right one works here. This fixes the
  // edge: the 21st tips it, not the 20th.
  EXPECT_EQ(post("/status", good()).status, 200);
  EXPECT_EQ(post("/status", bad).status, 403);  // the 21st
  // The secret is right and yet refused: once locked, the channel turns everyone away until the
  // window ends.
  Answer a = post("/pause", good());
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "too many requests\n");
  EXPECT_EQ(a.headers.find("Retry-After")->second, "60");
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

// Uses up the whole budget of 600 with good requests. They go over one kept-alive connection,
// which spares opening 600 of them.
TEST_F(ControlTest, SixHundredFirstRequestIsRefused) {
  httplib::Client cli("127.0.0.1", hs_.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers h = good();
  for (int i = 0; i < 600; i++) {
    auto r = cli.Get("/status", h);
    // The result is false when no answer came at all, and must be tested before it is
    // dereferenced.
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  // The request over the limit is a command, so had it slipped through, the recorder would show a
  // pause.
  auto r = cli.Post("/pause", h, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

TEST_F(ControlTest, QuitAnswersFirst) {
  Answer a = post("/quit", good());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"result\":null}\n");
  // The answer has already been read when this wait begins. Ten seconds is only an upper bound for
  // a call due after 100 ms.
  EXPECT_TRUE(cmds_.WaitForQuit(std::chrono::seconds(10)));
}

TEST_F(ControlTest, DialAndCall) {
  Result<std::unique_ptr<Client>> c = Client::Dial(dir_.Path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c.value()->handshake().root, "/sync/root");
  Result<std::string> st = c.value()->Call("/status");
  ASSERT_TRUE(st.ok());
  // The keys must come in the daemon's order. A JSON type that sorts its keys would put message
  // before state, which is why the client parses into OrderedJson.
  EXPECT_EQ(st.value(), "{\"state\":\"up_to_date\",\"message\":\"Up to date.\"}");
  EXPECT_EQ(c.value()->Call("/sync").value(), "null");
  // The client does not look at the 400 itself: it finds a non-empty "error" in the envelope and
  // returns that text as the error.
  Result<std::string> sel = c.value()->Call("/select?folder=");
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().Text(), "that is not a folder inside the Pellix Files folder");
  // The 404 body is plain text and not JSON, so parsing fails and the caller gets kErrUnexpected.
  // Dial has already succeeded, so the daemon is not reported as gone.
  Result<std::string> nope = c.value()->Call("/nope");
  ASSERT_FALSE(nope.ok());
  EXPECT_TRUE(Is(nope.error(), kErrUnexpected));
  EXPECT_EQ(nope.error().Text(), "the running copy of Pellix Files answered unexpectedly");
}

// Half a request line, or the headers of a command whose body never
// arrives: the server drops the connection, runs nothing, and keeps
// answering others meanwhile.
TEST_F(ControlTest, SlowAndHalfOpenConnections) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(hs_.port) + "\r\n";
  // The last row has the right secret and announces 10 body bytes but sends 3, so only the missing
  // 7 keep the pause from running.
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"half a request line", "POST /pau"},
      {"headers never finished", "POST /pause HTTP/1.1\r\n" + host},
      {"body never finished", "POST /pause HTTP/1.1\r\n" + host + "X-Pellix-Control: " +
                                  hs_.secret + "\r\nContent-Length: 10\r\n\r\nabc"},
  };
  // All at once, so the server has them all open while others are served.
  std::vector<std::unique_ptr<testing::RawConnection>> conns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conns.push_back(std::make_unique<testing::RawConnection>(hs_.port));
    ASSERT_TRUE(conns.back()->ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(conns.back()->Send(c.sent));
    }
  }
  Result<std::unique_ptr<Client>> other = Client::Dial(dir_.Path());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.value()->Call("/status").ok());
  // conns was filled in the order of cases, so one index serves both. The time limits of all the
  // connections run side by side, so the waits overlap and do not add up.
  for (size_t i = 0; i < conns.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(conns[i]->ClosedByServer());
  }
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

// Thirty connections that keep sending their headers a byte at a time, each
// read well inside any per-read limit, do not hold the channel: a client
// dials, and its commands are answered, while they go on.
TEST_F(ControlTest, AnswersWhileConnectionsTrickle) {
  // The connections are built on this context, so it is declared first and destroyed after them.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<httpd::testing::RawConnection>> slow;
  for (int i = 0; i < 30; i++) {
    slow.push_back(std::make_unique<httpd::testing::RawConnection>(io, hs_.port));
    ASSERT_TRUE(slow.back()->ok());
    // The request line and Host are complete but X-Slow never ends, so every further byte extends
    // a header and the request stays unfinished.
    ASSERT_TRUE(slow.back()->Send("POST /pause HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(hs_.port) + "\r\nX-Slow: "));
  }
  std::atomic<bool> fresh_done{false};
  // The load, not a synchronisation: a byte to each every 50 ms.
  std::jthread trickler([&] {
    while (!fresh_done) {
      // The result is dropped on purpose: the server may close these connections to make room, and
      // a failed send is then expected.
      for (auto& c : slow) (void)c->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Result<std::unique_ptr<Client>> c = Client::Dial(dir_.Path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(c.value()->Call("/status").ok());
  EXPECT_TRUE(c.value()->Call("/sync").ok());
  // The flag goes up before the join because the loop has no other way to end.
  fresh_done = true;
  trickler.join();
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{"sync"});
}

// A client that kept the secret of an earlier run gets nowhere with the
// daemon that runs now; a handshake file of the earlier run pointing at the
// new daemon's port fails the nonce test.
TEST_F(ControlTest, ReplayAfterRestart) {
  Handshake old = hs_;
  ASSERT_TRUE(server_->Close().ok());
  // Declared before the server that uses it, so it is destroyed after it.
  RecordingCommands next_cmds;
  std::unique_ptr<Server> next =
      Server::Serve(dir_.Path(), "/sync/root", "1.2.3", next_cmds).value();
  Handshake now = DecodeHandshake(detail::readFile(handshakePath()).value()).value();
  EXPECT_NE(now.secret, old.secret);
  EXPECT_NE(now.nonce, old.nonce);

  // The Host names the new port, so the old secret is the one thing wrong with this request.
  httplib::Headers replay = {{"Host", "127.0.0.1:" + std::to_string(now.port)},
                             {"X-Pellix-Control", old.secret}};
  EXPECT_EQ(Send(now.port, "POST", "/pause", replay).status, 403);

  // Both servers run in this process, so the old pid still names a live one and the process check
  // passes. The old nonce is what has to fail.
  Handshake stale = old;
  stale.port = now.port;
  ASSERT_TRUE(detail::writeFile(handshakePath(), EncodeHandshake(stale)).ok());
  Result<std::unique_ptr<Client>> c = Client::Dial(dir_.Path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "pellix-files is not running");
  // Not even a status read is listed: the replay was refused, and Dial gave up after /hello,
  // before the request that carries the secret.
  EXPECT_EQ(next_cmds.calls(), std::vector<std::string>{});
}

TEST_F(ControlTest, DialRefusesBadHandshakeFiles) {
  // Keeps the port, secret and nonce of the server that is running, so without the process check
  // Dial would succeed.
  Handshake dead = hs_;
  dead.pid = 0x7ffffff0;  // no such process
  Handshake big = hs_;
  // Longer than the 65536 bytes of kHandshakeLimit, so reading stops inside the root string and
  // the rest is not valid JSON.
  big.root = std::string(70000, 'r');
  Handshake no_secret = hs_;
  no_secret.secret = "";
  struct Case {
    const char* name;
    std::string content;  // "" : a folder instead of the file
  } cases[] = {
      {"a process that is gone", EncodeHandshake(dead)},
      {"no secret", EncodeHandshake(no_secret)},
      {"not json", "port=1"},
      {"cut at the read limit", EncodeHandshake(big)},
      {"a folder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away either a file or the folder a row puts in its place, so each row starts with the
    // path free.
    std::filesystem::remove_all(handshakePath());
    if (c.content.empty()) {
      std::filesystem::create_directory(handshakePath());
    } else {
      ASSERT_TRUE(detail::writeFile(handshakePath(), c.content).ok());
    }
    Result<std::unique_ptr<Client>> cl = Client::Dial(dir_.Path());
    ASSERT_FALSE(cl.ok());
    EXPECT_TRUE(Is(cl.error(), kErrNotRunning));
    EXPECT_EQ(cl.error().Text(), "pellix-files is not running");
  }
  // The last case has no file at all, as when no daemon has been started.
  std::filesystem::remove_all(handshakePath());
  EXPECT_TRUE(Is(Client::Dial(dir_.Path()).error(), kErrNotRunning));
  EXPECT_EQ(cmds_.calls(), std::vector<std::string>{});
}

// A daemon that answers /hello with another nonce is not ours, and it never
// sees the secret.
TEST(ControlClientTest, WrongNonceIsNotRunning) {
  httplib::Server fake;
  // Atomic because the handler sets it on a thread of the fake server while the test reads it on
  // its own.
  std::atomic<bool> saw_secret{false};
  // The pattern matches every path, so a secret sent to /status would be noticed as well as one
  // sent to /hello.
  fake.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("X-Pellix-Control")) saw_secret = true;
    res.set_content("{\"ok\":true,\"result\":{\"nonce\":\"00\",\"pid\":1}}\n", "application/json");
  });
  // The port is bound and listening when this returns, so a client that connects before the thread
  // below gets going waits in the queue and is not refused.
  int port = fake.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread t([&] { fake.listen_after_bind(); });
  TempDir dir;
  // In field order: port, secret, nonce, pid, version, root, started. A pid of 0 skips Dial's
  // process check, so the test reaches the nonce comparison, where 32 letters b meet the answer's
  // 00.
  Handshake hs{port, std::string(48, 'a'), std::string(32, 'b'), 0, "1", "/r", "x"};
  ASSERT_TRUE(detail::writeFile(dir.Path() + "/control.json", EncodeHandshake(hs)).ok());
  Result<std::unique_ptr<Client>> c = Client::Dial(dir.Path());
  // Stopped before the result is checked: an assertion that returns early makes the thread join,
  // and that would wait on a server still listening.
  fake.stop();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "pellix-files is not running");
  EXPECT_FALSE(saw_secret);
}

// Only one to five digits with a value above zero are taken as seconds. The date has other
// characters and the 11-digit number is too long, so neither reaches the conversion, where the
// number would overflow an int; both fall back to a minute.
TEST(ControlClientTest, RefusalSaysWhenToTryAgain) {
  struct Case {
    const char* retry_after;  // nullptr: no header
    const char* when;
  } cases[] = {
      {"5", "in 5 seconds"},
      {"1", "in 1 second"},
      {nullptr, "in a minute"},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "in a minute"},
      {"99999999999", "in a minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after ? c.retry_after : "none");
    httplib::Server fake;
    fake.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      // The handshake below has a nonce, so Dial's first request is /hello and meets this 429
      // before any secret is sent.
      res.status = 429;
      if (c.retry_after) res.set_header("Retry-After", c.retry_after);
      res.set_content("too many requests\n", "text/plain");
    });
    int port = fake.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::jthread t([&] { fake.listen_after_bind(); });
    TempDir dir;
    Handshake hs{port, std::string(48, 'a'), std::string(32, 'b'), 0, "1", "/r", "x"};
    ASSERT_TRUE(detail::writeFile(dir.Path() + "/control.json", EncodeHandshake(hs)).ok());
    Result<std::unique_ptr<Client>> cl = Client::Dial(dir.Path());
    fake.stop();
    ASSERT_FALSE(cl.ok());
    EXPECT_TRUE(Is(cl.error(), kErrRefusingForNow));
    EXPECT_TRUE(HasSuffix(cl.error().Text(), std::string("; try again ") + c.when))
        << cl.error().Text();
  }
}

// The caller supplies the time, so a minute passes here without any waiting.
TEST(ControlLimiterTest, WindowEndsAfterAMinute) {
  detail::limiter lim;
  auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ASSERT_TRUE(lim.allow(t0));
  // One more than the 20 allowed. They come a second after the window opened and must not push its
  // end back.
  for (int i = 0; i < 21; i++) lim.refused(t0 + std::chrono::seconds(1));
  EXPECT_FALSE(lim.allow(t0 + std::chrono::seconds(59)));
  // The window is measured from the first request, and exactly 60 seconds later a new one begins
  // with both counts at zero.
  EXPECT_TRUE(lim.allow(t0 + std::chrono::seconds(60)));

  // A limiter of its own, so the request limit is tried without any wrong secrets behind it.
  detail::limiter many;
  for (int i = 0; i < 600; i++) ASSERT_TRUE(many.allow(t0)) << i;
  // Request 601, halfway through the window. It is refused, and being refused does not lengthen
  // the window, as the next line shows.
  EXPECT_FALSE(many.allow(t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(many.allow(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace pellix::control
