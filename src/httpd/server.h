// A small HTTP/1.1 server for the program's loopback interfaces (the control
// channel, the status page and the sign-in callback).
//
// Any program on the computer can open connections to a loopback port, so a
// client that sends slowly or not at all must not hold the server: every
// connection runs asynchronously on one I/O thread with deadlines over whole
// phases (the headers, the whole request, the answer, the idle wait between
// kept-alive requests), headers and bodies have size caps, and the number of
// open connections is capped. When the cap is reached, the connection that
// has waited longest for its request is closed to make room, so a fresh
// client is still served while hundreds of others trickle.
//
// Handlers run on a small pool of worker threads, never on the I/O thread,
// so a handler may block (the engine's operations do). A connection has at
// most one request with a handler at a time, so the queue of work for the
// pool is bounded by the connection cap.
//
// The Request and Response types keep the shape of the HTTP library these
// servers used before, so handlers read as they did.
//
// Thread-safe: Listen and Start are called once, from one thread, before
// serving; Stop (and the destructor) may be called from any thread except a
// handler's. Handlers run concurrently on the pool's threads.
#ifndef PELLIX_HTTPD_SERVER_H_
#define PELLIX_HTTPD_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::httpd {

// Orders header names without regard to ASCII letter case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as sent: the path with its query
  std::string path;    // the target's path, percent escapes decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;
  // The query's values, and those of an application/x-www-form-urlencoded
  // body after them; '+' is a blank, malformed escapes stay as they are.
  Params params;
  std::string remote_addr;

  bool has_header(const std::string& key) const;
  // The id-th value of the header, or empty.
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  size_t get_header_value_count(const std::string& key) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key, size_t id = 0) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Adds a header; a name or value holding a line break is dropped.
  void set_header(const std::string& key, const std::string& value);
  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key, size_t id = 0) const;
  // Sets the body and replaces the Content-Type.
  void set_content(std::string body, const std::string& content_type);
  // Location and a redirect status (302 unless status is 300 to 399).
  void set_redirect(const std::string& url, int status = 302);
};

using Handler = std::function<void(const Request&, Response&)>;

struct Options {
  // Called for every complete request, on a worker thread. An exception
  // leaving it is answered 500.
  Handler handler;
  // Shapes the answers the server makes itself, before a handler runs: 400
  // (malformed), 413 (body too large), 431 (headers too large). It receives
  // the status with a plain-text body already set. May be empty.
  std::function<void(Response&)> error_page;

  // From the connection's start (or, on a kept-alive connection, from the
  // first byte of the next request) until the headers are in.
  std::chrono::milliseconds header_timeout{5000};
  // From the same start until the whole request is in.
  std::chrono::milliseconds request_timeout{15000};
  // To write one answer.
  std::chrono::milliseconds write_timeout{30000};
  // A kept-alive connection's wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // How long Stop lets answers in progress finish before it closes their
  // connections.
  std::chrono::milliseconds stop_grace{2000};
  // The request line and headers together.
  size_t max_header_bytes = 16384;
  size_t max_body_bytes = 64 * 1024;
  size_t max_connections = 256;
  int workers = 4;
  // False: every connection serves one request.
  bool keep_alive = true;
};

class Server {
 public:
  explicit Server(Options options);
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host (a numeric address) and port (0: the system picks one) and
  // listens; returns the port.
  Result<int> Listen(const std::string& host, int port);
  // Starts the I/O thread and the workers; needs a successful Listen.
  Error Start();
  // Closes the listening socket and every connection waiting for a request,
  // lets running handlers finish and their answers go out (closing what is
  // still open after stop_grace), and joins every thread. Later calls do
  // nothing. Must not be called from a handler.
  void Stop();

  int Port() const;
  // Connections open now, and connections taken in since Start, for tests.
  size_t OpenConnections() const;
  size_t AcceptedConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::httpd

#endif  // PELLIX_HTTPD_SERVER_H_
