// The HTTP library's server with a connection loop of our own, for the local
// server.
//
// A connection is read by one poll() thread while it waits for a request's
// line and headers, and handed to a worker only once they are all in, so
// clients that trickle their headers or keep idle connections open never
// hold a worker. A request's line and headers must arrive within the header
// limit of the connection's accept (for the first request) or of the
// request's first byte (for a later one on a kept connection); a kept
// connection may idle for the keep-alive time between requests.
//
// A request whose framing cannot be trusted (a malformed request, a body the
// library refused, both Content-Length and Transfer-Encoding, a body on a
// request that takes none) is answered 4xx and its connection closed, so no
// byte after it is ever read as a request of its own.
//
// Route handlers wrapped with Served() run on the worker serving their
// connection; the functions below tell them about it. Start and stop go
// through httplib::Server (listen_after_bind, stop).
#ifndef PELLIX_TOOLS_LOCAL_SERVER_LISTENER_H_
#define PELLIX_TOOLS_LOCAL_SERVER_LISTENER_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace pellix::localserver {

struct ListenerLimits {
  std::chrono::milliseconds header{10000};
  std::chrono::milliseconds idle{30000};
  std::chrono::milliseconds keep_alive{1000};
  int threads = 64;
  // Connections waiting for their headers beyond this number: the oldest
  // is dropped, so a flood of them cannot use up the process's descriptors.
  size_t max_waiting = 4096;
};

// For route handlers: closes the connection the current request came in on,
// without an answer.
void DropConnection();
// For route handlers: whether the current request came in on a connection
// that had served another request before: the case in which a client may be
// tempted to send the request again on a fresh connection by itself.
bool OnReusedConnection();

class Listener : public httplib::Server {
 public:
  explicit Listener(ListenerLimits limits);
  ~Listener() override;

  // A route handler whose answers, errors included, keep the connection open
  // for the next request; any answer no such handler gave closes it.
  static Handler Served(Handler h);

  // After a bind: lets the system queue many connections before they are
  // accepted (the library asks for five), so a burst of clients is not
  // turned away to retry their connects seconds later.
  void WidenBacklog();

 private:
  class AcceptQueue;
  class Gate;
  struct Waiting;

  bool process_and_close_socket(int sock) override;
  void startConnections();
  void stopConnections();
  // Serves the requests of one connection whose next request's headers are
  // all in `pending`; returns once the connection waits again or is closed.
  void serve(Waiting w);

  ListenerLimits limits_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<httplib::ThreadPool> workers_;
};

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_LISTENER_H_
