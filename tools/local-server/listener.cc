#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/mutex.h"

namespace pellix::localserver {

using Clock = std::chrono::steady_clock;

namespace {

// The most a request's line and headers may take; a connection that sends
// more without ending them goes to a worker, whose parser refuses it.
constexpr size_t kMaxHead = 64 * 1024;
constexpr int kMaxRequests = 10000;
// How long a closed connection's unread bytes are read and thrown away
// before its socket is closed: closing with unread bytes would reset the
// connection and could cost the client the answer it was just sent.
constexpr std::chrono::milliseconds kLinger{2000};
// How long a worker waits for a kept connection's next request before it
// passes the connection to the gate. A client sends its next request at
// once far more often than not; handing every request over costs two
// thread switches, a third of a small action's time.
constexpr std::chrono::milliseconds kNextRequestGrace{20};

// The connection a request came in on, as the worker serving it sees it:
// requests are served on the thread that reads their connection.
struct Connection {
  int fd = -1;
  int requests = 0;       // requests read on it so far, this one included
  bool answered = false;  // a Served() handler answered the current request
  bool close = false;     // the connection closes after the current answer
};
thread_local Connection* tl_connection = nullptr;

bool headersComplete(const std::string& s, size_t from) {
  from = from >= 3 ? from - 3 : 0;
  return s.find("\r\n\r\n", from) != std::string::npos;
}

// The socket of one connection for the HTTP library, starting with bytes
// already read from it, with time limits of its own: a request's line and
// headers must arrive by the header deadline, and no read or write waits
// longer than the idle limit.
class LimitedStream : public httplib::Stream {
 public:
  LimitedStream(int fd, std::chrono::milliseconds idle, std::string pending)
      : fd_(fd), idle_(idle), pre_(std::move(pending)) {}

  // From now on reads are the header part of a new request.
  void BeginHeaders(Clock::time_point deadline) {
    header_deadline_ = deadline;
    in_headers_ = true;
  }
  void EndHeaders() { in_headers_ = false; }

  bool is_readable() const override { return buffered() > 0 || waitFor(POLLIN); }
  bool is_writable() const override { return waitFor(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pre_off_ < pre_.size()) {
      size_t k = std::min(size, pre_.size() - pre_off_);
      std::memcpy(ptr, pre_.data() + pre_off_, k);
      pre_off_ += k;
      return static_cast<ssize_t>(k);
    }
    if (off_ == len_) {
      if (!waitFor(POLLIN)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(POLLOUT)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  int socket() const override { return fd_; }

  // The bytes read from the socket but not yet taken.
  std::string TakeBuffered() {
    std::string out = pre_.substr(pre_off_);
    out.append(buf_ + off_, len_ - off_);
    pre_.clear();
    pre_off_ = off_ = len_ = 0;
    return out;
  }
  // Reads from now on start with these bytes.
  void Refill(std::string pending) {
    pre_ = std::move(pending);
    pre_off_ = off_ = len_ = 0;
  }
  // Whether the bytes not yet taken hold a whole request line and headers.
  bool NextHeadersBuffered() const {
    if (buffered() < 4) return false;
    if (pre_off_ == pre_.size()) {
      return std::string_view(buf_ + off_, len_ - off_).find("\r\n\r\n") != std::string_view::npos;
    }
    std::string rest = pre_.substr(pre_off_);
    rest.append(buf_ + off_, len_ - off_);
    return headersComplete(rest, 0);
  }

 private:
  size_t buffered() const { return (pre_.size() - pre_off_) + (len_ - off_); }

  bool waitFor(short events) const {
    auto limit = idle_;
    if (in_headers_ && (events & POLLIN)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      limit = std::min(limit, left);
    }
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
      port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      port = ntohs(a.sin6_port);
    }
    ip = host;
  }

  int fd_;
  std::chrono::milliseconds idle_;
  Clock::time_point header_deadline_;
  bool in_headers_ = false;
  std::string pre_;
  size_t pre_off_ = 0;
  char buf_[16 * 1024];
  size_t off_ = 0, len_ = 0;
};

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Whether a request's body framing can be trusted: a request that names
// both a length and a transfer coding, a transfer coding other than chunked,
// two lengths, or a body on a method the library reads none for could
// leave bytes behind that would be read as a request of their own.
bool framingSound(const httplib::Request& req) {
  size_t lengths = req.get_header_value_count("Content-Length");
  size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || codings > 1) return false;
  if (codings == 1 && (lengths == 1 || strcasecmp(req.get_header_value("Transfer-Encoding").c_str(),
                                                  "chunked") != 0)) {
    return false;
  }
  const std::string& m = req.method;
  bool reads_body = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  if (!reads_body) {
    if (codings == 1) return false;
    if (lengths == 1 && req.get_header_value("Content-Length") != "0") return false;
  }
  return true;
}

}  // namespace

void DropConnection() {
  if (tl_connection != nullptr) ::shutdown(tl_connection->fd, SHUT_RDWR);
}

bool OnReusedConnection() { return tl_connection != nullptr && tl_connection->requests > 1; }

// A connection between requests: what was read of its next request so far.
struct Listener::Waiting {
  int fd = -1;
  std::string pending;
  Clock::time_point deadline;
  bool started = false;   // the next request's first byte came
  int requests = 0;       // requests served on the connection so far
  bool draining = false;  // closing: unread bytes are thrown away until EOF
  uint64_t order = 0;     // when it began to wait, for dropping the oldest
};

// The connections waiting for their next request's headers (or draining
// before their close), watched by one thread with poll(). Add and Stop are
// thread-safe; a connection whose headers are complete goes to `ready`.
class Listener::Gate {
 public:
  Gate(ListenerLimits limits, std::function<void(Waiting)> ready)
      : limits_(limits), ready_(std::move(ready)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::jthread([this] { run(); });
  }
  ~Gate() {
    Stop();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  void Add(Waiting w) {
    {
      MutexLock g(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(w));
        w.fd = -1;
      }
    }
    if (w.fd >= 0) {
      closeSocket(w.fd);
      return;
    }
    wake();
  }

  void Stop() {
    {
      MutexLock g(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    uint64_t order = 0;
    for (;;) {
      {
        MutexLock g(mu_);
        if (stopping_) break;
        for (Waiting& w : incoming_) {
          w.order = order++;
          waiting.push_back(std::move(w));
        }
        incoming_.clear();
      }
      dropOldest(waiting);
      auto now = Clock::now();
      auto next = now + std::chrono::hours(1);
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const Waiting& w : waiting) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        next = std::min(next, w.deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      std::vector<Waiting> keep;
      keep.reserve(waiting.size());
      for (size_t i = 0; i < waiting.size(); i++) {
        Waiting& w = waiting[i];
        bool open = true;
        if (fds[i + 1].revents != 0) open = take(w, now);
        if (open && !w.draining &&
            (headersComplete(w.pending, 0) || w.pending.size() >= kMaxHead)) {
          ready_(std::move(w));
          continue;
        }
        if (open && now >= w.deadline) open = false;
        if (open) {
          keep.push_back(std::move(w));
        } else {
          closeSocket(w.fd);
        }
      }
      waiting.swap(keep);
    }
    for (Waiting& w : waiting) closeSocket(w.fd);
    MutexLock g(mu_);
    for (Waiting& w : incoming_) closeSocket(w.fd);
    incoming_.clear();
  }

  // Reads what the connection has; false once it is closed or failed.
  bool take(Waiting& w, Clock::time_point now) {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (w.draining) continue;
      if (!w.started) {
        w.started = true;
        // A kept connection's next request has the header limit from its
        // first byte; a new connection's was counted from its accept.
        if (w.requests > 0) w.deadline = now + limits_.header;
      }
      size_t from = w.pending.size();
      w.pending.append(buf, static_cast<size_t>(n));
      if (headersComplete(w.pending, from) || w.pending.size() >= kMaxHead) return true;
    }
  }

  // Beyond the cap, the connections that have waited longest give way.
  void dropOldest(std::vector<Waiting>& waiting) {
    if (waiting.size() <= limits_.max_waiting) return;
    std::sort(waiting.begin(), waiting.end(),
              [](const Waiting& a, const Waiting& b) { return a.order < b.order; });
    size_t extra = waiting.size() - limits_.max_waiting;
    for (size_t i = 0; i < extra; i++) closeSocket(waiting[i].fd);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(extra));
  }

  const ListenerLimits limits_;
  const std::function<void(Waiting)> ready_;
  int wake_[2] = {-1, -1};
  Mutex mu_;
  std::vector<Waiting> incoming_ PELLIX_GUARDED_BY(mu_);
  bool stopping_ PELLIX_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

// The library's accept loop hands each new socket to its task queue. This
// one runs the task at once on the accepting thread, where it only passes
// the socket to the gate: accepting never waits for a free worker.
class Listener::AcceptQueue : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(Listener& l) : l_(l) { l_.startConnections(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { l_.stopConnections(); }

 private:
  Listener& l_;
};

Listener::Listener(ListenerLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new AcceptQueue(*this); };
  set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response&) {
    Connection* c = tl_connection;
    if (c != nullptr && !c->answered) {
      c->close = true;
      // The answer says so. The request is the library's own local, only
      // handed out as const.
      auto& r = const_cast<httplib::Request&>(req);
      r.headers.erase("Connection");
      r.set_header("Connection", "close");
    }
    return HandlerResponse::Unhandled;
  }));
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (framingSound(req)) return HandlerResponse::Unhandled;
    res.status = 400;
    res.set_header("Cache-Control", "no-store");
    res.set_content(R"({"success":false,"message":"the request's body framing is ambiguous"})",
                    "application/json");
    return HandlerResponse::Handled;
  });
}

Listener::~Listener() { stopConnections(); }

httplib::Server::Handler Listener::Served(Handler h) {
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (tl_connection != nullptr) tl_connection->answered = true;
    h(req, res);
  };
}

void Listener::WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

void Listener::startConnections() {
  workers_ = std::make_unique<httplib::ThreadPool>(static_cast<size_t>(limits_.threads));
  gate_ = std::make_unique<Gate>(limits_, [this](Waiting w) {
    auto job = std::make_shared<Waiting>(std::move(w));
    workers_->enqueue([this, job] { serve(std::move(*job)); });
  });
}

void Listener::stopConnections() {
  // The gate first: it hands no connection on after this, and closes those
  // that workers give back.
  if (gate_) gate_->Stop();
  if (workers_) workers_->shutdown();
  workers_.reset();
  gate_.reset();
}

bool Listener::process_and_close_socket(int sock) {
  Waiting w;
  w.fd = sock;
  w.deadline = Clock::now() + limits_.header;
  gate_->Add(std::move(w));
  return true;
}

namespace {

// Reads the next request into `pending` for a short while; true once its
// line and headers are all in.
bool awaitHeaders(int fd, std::string& pending) {
  auto end = Clock::now() + kNextRequestGrace;
  char buf[16 * 1024];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A closed or failed connection: the gate sees that too and closes it.
    if (n <= 0) return false;
    size_t from = pending.size();
    pending.append(buf, static_cast<size_t>(n));
    if (headersComplete(pending, from)) return true;
    if (pending.size() >= kMaxHead) return true;
  }
}

}  // namespace

void Listener::serve(Waiting w) {
  Connection conn;
  conn.fd = w.fd;
  conn.requests = w.requests;
  tl_connection = &conn;
  LimitedStream strm(w.fd, limits_.idle, std::move(w.pending));
  Clock::time_point deadline = w.deadline;
  bool keep = false;
  while (svr_sock_ != INVALID_SOCKET) {
    strm.BeginHeaders(deadline);
    conn.requests++;
    conn.answered = false;
    conn.close = false;
    bool closed = false;
    bool ok = process_request(strm, conn.requests >= kMaxRequests, closed,
                              [&](httplib::Request&) { strm.EndHeaders(); });
    if (!ok || closed || conn.requests >= kMaxRequests) break;
    if (conn.close) {
      // Whatever the client sent after this request is not read as
      // requests: its end is told by a FIN, its bytes are thrown away.
      ::shutdown(w.fd, SHUT_WR);
      Waiting d;
      d.fd = w.fd;
      d.draining = true;
      d.deadline = Clock::now() + kLinger;
      tl_connection = nullptr;
      gate_->Add(std::move(d));
      return;
    }
    if (strm.NextHeadersBuffered()) {
      deadline = Clock::now() + limits_.header;
      continue;
    }
    std::string next = strm.TakeBuffered();
    bool ready = awaitHeaders(w.fd, next);
    strm.Refill(std::move(next));
    if (ready) {
      deadline = Clock::now() + limits_.header;
      continue;
    }
    keep = true;
    break;
  }
  tl_connection = nullptr;
  if (!keep || svr_sock_ == INVALID_SOCKET) {
    closeSocket(w.fd);
    return;
  }
  // Between requests the connection waits in the gate, not on a worker.
  Waiting next;
  next.fd = w.fd;
  next.pending = strm.TakeBuffered();
  next.requests = conn.requests;
  next.started = !next.pending.empty();
  next.deadline = Clock::now() + (next.started ? limits_.header : limits_.keep_alive);
  gate_->Add(std::move(next));
}

}  // namespace pellix::localserver
