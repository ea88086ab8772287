#include "httpd/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "httpd/server_internal.h"

namespace pellix::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// After an answer that ends the connection, what the client still sends is
// read and dropped for a short while: closing a socket with unread data
// makes the system reset the connection, and the client may then lose the
// answer it has not read yet.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerBytes = 1 << 20;
// A failed accept (out of descriptors) is tried again after a pause rather
// than at once in a loop.
constexpr std::chrono::milliseconds kAcceptRetry{100};

const char* defaultText(int status) {
  switch (status) {
    case 413:
      return "Request too large.\n";
    case 431:
      return "Request headers too large.\n";
    case 500:
      return "Internal server error.\n";
    default:
      return "Bad request.\n";
  }
}

// The handlers' threads: a fixed number, joined by Close. The queue holds
// at most one job per open connection.
class WorkerPool {
 public:
  void Start(int n) {
    for (int i = 0; i < std::max(1, n); i++) {
      threads_.emplace_back([this] { run(); });
    }
  }
  void Post(std::function<void()> job) {
    {
      MutexLock l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Lets the queued jobs finish and joins the threads.
  void Close() {
    {
      MutexLock l(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock l(mu_);
        cv_.wait(l, [&]() PELLIX_REQUIRES(mu_) { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ PELLIX_GUARDED_BY(mu_);
  bool closing_ PELLIX_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

class Session;

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;

  // Everything below up to `io` is touched on the I/O thread only, except
  // the counters and what mu guards. The list is declared before `io` so
  // that sessions still queued in it at destruction can leave the list.
  std::list<Session*> sessions;
  bool stopping = false;

  std::atomic<size_t> open{0};
  std::atomic<size_t> accepted{0};
  Mutex mu;
  std::condition_variable_any cv;
  bool started PELLIX_GUARDED_BY(mu) = false;
  bool stopped PELLIX_GUARDED_BY(mu) = false;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  int port = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::jthread io_thread;
  WorkerPool pool;

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  bool evictOne();
  void add(Session* s);
  void remove(Session* s);
  void closeSessions(bool waiting_only);
  void stop();
};

namespace {

// One connection. Lives on the I/O thread, kept alive by the operations it
// has pending; a request's handler holds it too while it runs on the pool.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket socket)
      : srv_(srv), stream_(std::move(socket)),
        buffer_(srv.opts.max_header_bytes + srv.opts.max_body_bytes + 8192) {}
  ~Session() { leave(); }

  // Evictable: waiting for (or reading) a request, or lingering after the
  // last answer. Busy: a handler runs or its answer is being written.
  bool waiting() const { return state_ == kWaiting; }
  SteadyClock::time_point since() const { return since_; }
  std::list<Session*>::iterator where;

  void Begin() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
    readHeader(SteadyClock::now());
  }

  // Ends the connection now; its pending operations end with an error.
  void Close() {
    leave();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  enum State { kWaiting, kBusy, kGone };

  void leave() {
    if (state_ == kGone) return;
    state_ = kGone;
    srv_.remove(this);
  }

  void readHeader(SteadyClock::time_point start) {
    if (state_ == kGone) return;
    state_ = kWaiting;
    since_ = start;
    start_ = start;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    parser_->body_limit(srv_.opts.max_body_bytes);
    stream_.expires_at(start + std::min(srv_.opts.header_timeout, srv_.opts.request_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (state_ == kGone) return;
    if (ec) return readFailed(ec);
    if (parser_->is_done()) return dispatch();
    stream_.expires_at(start_ + srv_.opts.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(beast::error_code ec) {
    if (state_ == kGone) return;
    if (ec) return readFailed(ec);
    dispatch();
  }

  // A request that ended badly: too large or malformed ones get an answer,
  // everything else (a deadline, a client gone, the server closing it) just
  // ends the connection.
  void readFailed(beast::error_code ec) {
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
      status = 413;
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      status = 400;
    }
    if (status == 0) return Close();
    Response res;
    res.status = status;
    res.set_content(defaultText(status), "text/plain; charset=utf-8");
    if (srv_.opts.error_page) srv_.opts.error_page(res);
    write(std::move(res), false, 11, false);
  }

  void dispatch() {
    state_ = kBusy;
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    detail::splitTarget(req.get());
    bool keep = msg.keep_alive();
    unsigned version = msg.version();
    parser_.reset();
    srv_.pool.Post([self = shared_from_this(), req, keep, version]() mutable {
      Response res;
      try {
        self->srv_.opts.handler(*req, res);
      } catch (const std::exception&) {
        res = Response();
        res.status = 500;
        res.set_content(defaultText(500), "text/plain; charset=utf-8");
      } catch (...) {
        res = Response();
        res.status = 500;
        res.set_content(defaultText(500), "text/plain; charset=utf-8");
      }
      bool head = req->method == "HEAD";
      // Back to the I/O thread; the session travels with the job so the
      // last reference is never dropped on a worker.
      Session* s = self.get();
      asio::post(s->stream_.get_executor(),
                 [self = std::move(self), res = std::move(res), keep, version, head]() mutable {
                   if (self->state_ == kGone) return;
                   self->write(std::move(res), keep, version, head);
                 });
    });
  }

  void write(Response res, bool keep, unsigned version, bool head) {
    state_ = kBusy;
    keep = keep && srv_.opts.keep_alive && !srv_.stopping;
    answer_.emplace();
    answer_->version(version);
    answer_->result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
          beast::iequals(k, "Transfer-Encoding")) {
        continue;
      }
      answer_->insert(k, v);
    }
    answer_->keep_alive(keep);
    answer_->body() = std::move(res.body);
    answer_->prepare_payload();
    if (head) {
      // The length the body would have, and no body.
      size_t n = answer_->body().size();
      answer_->body().clear();
      answer_->content_length(n);
    }
    stream_.expires_after(srv_.opts.write_timeout);
    http::async_write(stream_, *answer_,
                      [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                        self->onWritten(ec, keep);
                      });
  }

  void onWritten(beast::error_code ec, bool keep) {
    answer_.reset();
    if (state_ == kGone) return;
    if (ec) return Close();
    if (!keep || srv_.stopping) return linger();
    state_ = kWaiting;
    since_ = SteadyClock::now();
    if (buffer_.size() > 0) return readHeader(since_);
    stream_.expires_after(srv_.opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->state_ == kGone) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->readHeader(SteadyClock::now());
                            });
  }

  void linger() {
    state_ = kWaiting;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->state_ == kGone) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->drain();
                            });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> answer_;
  std::array<char, 4096> scratch_;
  size_t drained_ = 0;
  std::string remote_;
  State state_ = kWaiting;
  SteadyClock::time_point start_;
  SteadyClock::time_point since_;
};

}  // namespace

void Server::Impl::add(Session* s) {
  s->where = sessions.insert(sessions.end(), s);
  open++;
}

void Server::Impl::remove(Session* s) {
  sessions.erase(s->where);
  {
    MutexLock l(mu);
    open--;
  }
  cv.notify_all();
}

// Makes room for a new connection by closing the one that has waited
// longest for its request; a connection whose handler runs or whose answer
// is being written is left alone.
bool Server::Impl::evictOne() {
  Session* oldest = nullptr;
  for (Session* s : sessions) {
    if (s->waiting() && (!oldest || s->since() < oldest->since())) oldest = s;
  }
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void Server::Impl::accept() {
  acceptor.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    retry.expires_after(kAcceptRetry);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopping) accept();
    });
    return;
  }
  accepted++;
  if (sessions.size() >= opts.max_connections) evictOne();
  if (sessions.size() >= opts.max_connections) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    auto s = std::make_shared<Session>(*this, std::move(socket));
    add(s.get());
    s->Begin();
  }
  accept();
}

void Server::Impl::closeSessions(bool waiting_only) {
  std::vector<Session*> all(sessions.begin(), sessions.end());
  for (Session* s : all) {
    if (!waiting_only || s->waiting()) s->Close();
  }
}

void Server::Impl::stop() {
  {
    MutexLock l(mu);
    if (stopped) return;
    stopped = true;
    if (!started) {
      beast::error_code ec;
      acceptor.close(ec);
      return;
    }
  }
  asio::post(io, [this] {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    closeSessions(true);
  });
  {
    MutexLock l(mu);
    cv.wait_for(l, opts.stop_grace, [&] { return open.load() == 0; });
  }
  asio::post(io, [this] { closeSessions(false); });
  // The handlers still running finish; their answers meet closed
  // connections. Then the I/O thread runs out of work and returns.
  pool.Close();
  work.reset();
  if (io_thread.joinable()) io_thread.join();
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

Result<int> Server::Listen(const std::string& host, int port) {
  Impl& s = *impl_;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::New("could not listen on " + host + ": not a numeric address");
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  std::string where = host + ":" + std::to_string(port);
  // No SO_REUSEADDR: on Windows it would let another program take over a
  // port that is in use.
  if (s.acceptor.open(ep.protocol(), ec); ec) {
    return Error::New("could not listen on " + where + ": " + ec.message());
  }
  if (s.acceptor.bind(ep, ec); !ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Error::New("could not listen on " + where + ": " + ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return s.port;
}

Error Server::Start() {
  Impl& s = *impl_;
  if (!s.opts.handler) return Error::New("the server has no handler");
  if (!s.acceptor.is_open()) return Error::New("the server is not listening");
  {
    MutexLock l(s.mu);
    if (s.stopped) return Error::New("the server was stopped");
    s.started = true;
  }
  s.work.emplace(s.io.get_executor());
  s.pool.Start(s.opts.workers);
  s.accept();
  s.io_thread = std::jthread([&s] {
    // Handlers of our own throw nothing; an exception here is a fault
    // that must not take the process down with an unjoined thread.
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (...) {
      }
    }
  });
  return Error();
}

void Server::Stop() { impl_->stop(); }

int Server::Port() const { return impl_->port; }

size_t Server::OpenConnections() const { return impl_->open.load(); }

size_t Server::AcceptedConnections() const { return impl_->accepted.load(); }

}  // namespace pellix::httpd
