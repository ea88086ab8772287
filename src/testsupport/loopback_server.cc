#include "testsupport/loopback_server.h"

#include <chrono>

#include "testsupport/wait.h"

namespace pellix::testsupport {

LoopbackServer::LoopbackServer() {
  srv_.set_keep_alive_max_count(1);
  // The library gives up a send after 5 s by default and closes the
  // connection: a client under test that pauses that long between reads on a
  // busy machine (as under Wine, decoding a big answer) then saw a short
  // answer its own code never caused. A client that goes away still ends the
  // send at once.
  srv_.set_write_timeout(60, 0);
}

LoopbackServer::~LoopbackServer() { Stop(); }

Error LoopbackServer::Start() {
  if (thread_.joinable()) return Error::New("the loopback server is already running");
  port_ = srv_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error::New("could not bind a loopback port");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  // A stop() that comes before the server loop runs is lost and would leave
  // the thread serving forever, so Start() returns only once it runs.
  if (!WaitUntil([this] { return srv_.is_running(); }, std::chrono::seconds(10))) {
    return Error::New("the loopback server did not start");
  }
  return Error();
}

void LoopbackServer::Stop() {
  if (!thread_.joinable()) return;
  // Only a Start() that reported failure can leave the loop on its way up;
  // give it the chance to run, so the stop below is not lost.
  (void)WaitUntil([this] { return srv_.is_running(); }, std::chrono::seconds(10));
  srv_.stop();
  thread_.join();
}

std::string LoopbackServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace pellix::testsupport
