#include "httpd/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "httpd/server_internal.h"
#include "httpd/test_client.h"
#include "testsupport/gate.h"
#include "testsupport/wait.h"

namespace pellix::httpd {
namespace {

using testing::Answer;
using testing::Fetch;
using testing::RawConnection;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

std::string get(int port, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

std::unique_ptr<Server> start(Options o) {
  auto s = std::make_unique<Server>(std::move(o));
  Result<int> port = s->Listen("127.0.0.1", 0);
  EXPECT_TRUE(port.ok()) << port.error().Text();
  EXPECT_GT(*port, 0);
  Error err = s->Start();
  EXPECT_TRUE(err.ok()) << err.Text();
  return s;
}

// Echoes what the handler saw, one field a line.
void echo(const Request& req, Response& res) {
  std::string out = req.method + "\n" + req.path + "\n";
  for (const auto& [k, v] : req.params) out += k + "=" + v + "\n";
  out += "host=" + req.get_header_value("HOST") + "\n";
  out += "body=" + req.body + "\n";
  res.set_header("X-Seen", "yes");
  res.set_content(out, "text/plain");
}

TEST(Httpd, RequestsAsHandlersSeeThem) {
  auto s = start({.handler = echo});
  int port = s->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"query decoded, plus is a blank", get(port, "/a%20b?x=1+2&y=%41&y=b&flag"), 200,
       "GET\n/a b\nflag=\nx=1 2\ny=A\ny=b\nhost=" + host + "\nbody=\n"},
      {"malformed escape kept", get(port, "/p?v=%zz%4"), 200,
       "GET\n/p\nv=%zz%4\nhost=" + host + "\nbody=\n"},
      {"form body", "POST /f?q=1 HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
           "Content-Length: 9\r\nConnection: close\r\n\r\nt=a%26b&d",
       200, "POST\n/f\nd=\nq=1\nt=a&b\nhost=" + host + "\nbody=t=a%26b&d\n"},
      {"other body types are not parsed", "POST /f HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=b",
       200, "POST\n/f\nhost=" + host + "\nbody=a=b\n"},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "POST\n/c\nhost=" + host + "\nbody=abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Fetch(port, c.request);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.message["X-Seen"], "yes");
  }
  // HEAD: the length the body would have, and no body.
  boost::asio::io_context io;
  RawConnection c(io, port);
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::empty_body> head;
  head.skip(true);
  boost::beast::http::read(c.socket(), buf, head);
  EXPECT_EQ(head.get()[boost::beast::http::field::content_length],
            std::to_string(std::string("HEAD\n/\nhost=x\nbody=\n").size()));
  EXPECT_TRUE(c.ClosedByServer());  // and no body came before the end
}

TEST(Httpd, KeepsConnectionsAliveOnlyWhenAllowed) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    auto s = start({.handler = echo, .keep_alive = keep});
    boost::asio::io_context io;
    RawConnection c(io, s->Port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(c.socket(), buf, res);
    EXPECT_EQ(res.keep_alive(), keep);
    if (!keep) {
      EXPECT_TRUE(c.ClosedByServer());
      continue;
    }
    ASSERT_TRUE(c.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    boost::beast::http::response<boost::beast::http::string_body> second;
    boost::beast::http::read(c.socket(), buf, second);
    EXPECT_EQ(second.body().substr(0, 7), "GET\n/2\n");
  }
}

TEST(Httpd, HandlerFailureIsAnswered500) {
  auto s = start({.handler = [](const Request&, Response&) { throw std::runtime_error("boom"); }});
  Answer a = Fetch(s->Port(), get(s->Port(), "/"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 500);
}

// Requests the server refuses itself get its answer, shaped by error_page,
// and no handler runs.
TEST(Httpd, RefusesOversizedAndMalformedRequests) {
  std::atomic<int> handled{0};
  auto s = start({.handler = [&](const Request&, Response&) { handled++; },
                  .error_page = [](Response& res) { res.set_header("X-Frame-Options", "DENY"); },
                  .max_header_bytes = 1024,
                  .max_body_bytes = 100});
  std::string host = "Host: 127.0.0.1:" + std::to_string(s->Port()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"headers over the cap", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1100, 'a') +
                                   "\r\n\r\n",
       431},
      {"request line over the cap", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\n" + host +
                                        "\r\n",
       431},
      {"declared body over the cap", "POST / HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n",
       413},
      {"chunked body over the cap", "POST / HTTP/1.1\r\n" + host +
                                        "Transfer-Encoding: chunked\r\n\r\n80\r\n" +
                                        std::string(128, 'b') + "\r\n0\r\n\r\n",
       413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Fetch(s->Port(), c.request);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message["X-Frame-Options"], "DENY");
    EXPECT_FALSE(a.message.keep_alive());
  }
  EXPECT_EQ(handled.load(), 0);
}

// A client that keeps sending, a byte at a time, never hits a limit on a
// single read; the request is still dropped when its whole-phase deadline
// passes, and no handler runs.
TEST(Httpd, DropsARequestTrickledPastItsLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds header_timeout, request_timeout;
    std::string head;     // sent at once
    std::string trickle;  // then one byte at a time
  } cases[] = {
      {"headers", 300ms, 60s, "GET / HTTP/1.1\r\n", "X-Slow: " + std::string(100000, 'a')},
      {"body", 60s, 300ms, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n",
       std::string(60000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> handled{0};
    auto s = start({.handler = [&](const Request&, Response&) { handled++; },
                    .header_timeout = c.header_timeout,
                    .request_timeout = c.request_timeout,
                    .max_header_bytes = 200000,
                    .max_body_bytes = 100000});
    boost::asio::io_context io;
    RawConnection conn(io, s->Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head));
    std::atomic<bool> closed{false};
    std::atomic<size_t> sent{0};
    // The load, not a synchronisation: a byte every 10 ms, far inside any
    // per-read limit, until the server has closed the connection.
    std::jthread trickler([&](std::stop_token st) {
      for (char ch : c.trickle) {
        if (st.stop_requested() || closed) return;
        boost::system::error_code ec;
        boost::asio::write(conn.socket(), boost::asio::buffer(&ch, 1), ec);
        if (ec) return;
        sent++;
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_TRUE(WaitUntil(
        [&] { return s->AcceptedConnections() == 1 && s->OpenConnections() == 0; }, 60s));
    closed = true;
    trickler.request_stop();
    trickler.join();
    EXPECT_LT(sent.load(), c.trickle.size());  // cut off while still sending
    EXPECT_EQ(handled.load(), 0);
  }
}

// 200 connections that have sent half their headers hold nothing up: a
// fresh client is answered while every one of them is still open.
TEST(Httpd, FreshClientIsAnsweredWhileManyTrickle) {
  auto s = start({.handler = echo, .header_timeout = 600s, .request_timeout = 600s});
  boost::asio::io_context io;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; i++) {
    slow.push_back(std::make_unique<RawConnection>(io, s->Port()));
    ASSERT_TRUE(slow.back()->ok()) << i;
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHo")) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return s->OpenConnections() == 200; }, 60s));
  Answer a = Fetch(s->Port(), get(s->Port(), "/fresh"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200);
  for (size_t i = 0; i < slow.size(); i++) EXPECT_FALSE(slow[i]->Closed()) << i;
}

// At the cap, the connection that has waited longest for its request makes
// room; connections whose handlers run are never closed, and when only
// those are left a new connection is closed at once.
TEST(Httpd, ConnectionCapClosesTheOldestWaiting) {
  testsupport::Gate gate;
  gate.Arm();
  auto s = start({.handler =
                      [&](const Request& req, Response& res) {
                        if (req.path == "/block") gate.Pass();
                        res.set_content("done", "text/plain");
                      },
                  .header_timeout = 600s,
                  .request_timeout = 600s,
                  .max_connections = 4});
  int port = s->Port();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < 4; i++) {
    slow.push_back(std::make_unique<RawConnection>(io, port));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
    // One at a time, so which is oldest is known.
    ASSERT_TRUE(WaitUntil([&] { return s->OpenConnections() == i + 1; }, 30s));
  }
  Answer a = Fetch(port, get(port, "/"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.body, "done");
  EXPECT_TRUE(slow[0]->ClosedByServer());
  for (size_t i = 1; i < slow.size(); i++) EXPECT_FALSE(slow[i]->Closed()) << i;
  EXPECT_LE(s->OpenConnections(), 4u);

  // Fill every place with requests whose handlers block.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 4; i++) {
    busy.push_back(std::make_unique<RawConnection>(io, port));
    ASSERT_TRUE(busy.back()->ok());
    ASSERT_TRUE(busy.back()->Send(get(port, "/block")));
  }
  ASSERT_TRUE(gate.WaitHeld(4));
  for (const auto& c : slow) EXPECT_TRUE(c->ClosedByServer());
  RawConnection refused(io, port);
  ASSERT_TRUE(refused.ok());  // the system accepts; the server closes it
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_EQ(s->OpenConnections(), 4u);
  gate.Release();
  for (const auto& c : busy) {
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::system::error_code ec;
    boost::beast::http::read(c->socket(), buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.body(), "done");
  }
}

// Stop closes idle and waiting connections at once, waits for a handler in
// flight and sends its answer, then refuses new connections.
TEST(Httpd, StopWaitsForTheHandlerInFlight) {
  testsupport::Gate gate;
  gate.Arm();
  std::atomic<bool> handler_done{false};
  // A grace long enough that the answer goes out however slow this run is.
  auto s = start({.handler =
                      [&](const Request& req, Response& res) {
                        if (req.path == "/block") {
                          gate.Pass();
                          handler_done = true;
                        }
                        res.set_content("finished", "text/plain");
                      },
                  .stop_grace = 600s});
  int port = s->Port();
  boost::asio::io_context io;
  RawConnection idle(io, port);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  boost::beast::flat_buffer ibuf;
  boost::beast::http::response<boost::beast::http::string_body> ires;
  boost::beast::http::read(idle.socket(), ibuf, ires);  // kept alive, now idle
  RawConnection half(io, port);
  ASSERT_TRUE(half.ok());
  ASSERT_TRUE(half.Send("GET / HT"));
  RawConnection inflight(io, port);
  ASSERT_TRUE(inflight.ok());
  ASSERT_TRUE(inflight.Send(get(port, "/block")));
  ASSERT_TRUE(gate.WaitHeld(1));

  std::atomic<bool> done_at_stop{false};
  std::jthread stopper([&] {
    s->Stop();
    done_at_stop = handler_done.load();
  });
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(half.ClosedByServer());
  gate.Release();
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::system::error_code ec;
  boost::beast::http::read(inflight.socket(), buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "finished");
  EXPECT_FALSE(res.keep_alive());
  inflight.socket().close();
  stopper.join();
  EXPECT_TRUE(done_at_stop.load());
  RawConnection after(io, port);
  EXPECT_TRUE(!after.ok() || after.ClosedByServer());
  s->Stop();  // a second call does nothing
}

TEST(Httpd, ListenFailures) {
  Server a({.handler = echo});
  Result<int> port = a.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Server b({.handler = echo});
  EXPECT_FALSE(b.Listen("127.0.0.1", *port).ok());  // taken
  Server c({.handler = echo});
  EXPECT_FALSE(c.Listen("localhost", 0).ok());  // names are not looked up
  Server d({.handler = echo});
  EXPECT_FALSE(d.Start().ok());  // not listening
}

}  // namespace
}  // namespace pellix::httpd
