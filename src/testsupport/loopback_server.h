// An HTTP server on 127.0.0.1 for one test: register handlers on Server(),
// then Start() it on a free port; the destructor stops it and joins its
// thread. Handlers run on the server's threads.
//
// By default every connection serves one request, so stopping never waits
// for an idle kept-alive connection to time out; a test of connection reuse
// turns keep-alive on before Start().
#ifndef PELLIX_TESTSUPPORT_LOOPBACK_SERVER_H_
#define PELLIX_TESTSUPPORT_LOOPBACK_SERVER_H_

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace pellix::testsupport {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The server, for registering handlers and settings before Start().
  httplib::Server& Server() { return srv_; }

  // Binds a free loopback port and serves on a thread of its own. Returns
  // once the server accepts connections (or fails when it cannot bind, or
  // does not come up within a few seconds).
  Error Start();
  // Stops serving and joins the thread; Start() may not be called again.
  // The destructor does this too.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(std::string_view path = "") const;

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_LOOPBACK_SERVER_H_
