#include <chrono>
#include <thread>

#include "base/calendar.h"
#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "control/control.h"
#include "control/control_internal.h"
#include "fsx/fs.h"
#include "httpd/server.h"

namespace pellix::control {

namespace detail {

void limiter::roll(TimePoint now) {
  if (maxPerMin == 0) maxPerMin = 600;
  if (maxBad == 0) maxBad = 20;
  if (!start_ || now - *start_ >= kWindow) {
    start_ = now;
    count_ = 0;
    refusals_ = 0;
  }
}

bool limiter::allow(TimePoint now) {
  MutexLock l(mu_);
  roll(now);
  count_++;
  return count_ <= maxPerMin && refusals_ <= maxBad;
}

void limiter::refused(TimePoint now) {
  MutexLock l(mu_);
  roll(now);
  refusals_++;
}

std::string utcNowRFC3339() {
  CivilTime t = CivilFromTime(std::chrono::system_clock::now());
  return StrFormat("%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(t.date.year), t.date.month,
                   t.date.day, t.hour, t.minute, t.second);
}

}  // namespace detail

namespace {

constexpr const char* kSecretHeader = "X-Pellix-Control";

void plain(httpd::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httpd::Response& res, const Result<OrderedJson>& r) {
  res.set_header("Cache-Control", "no-store");
  OrderedJson body;
  if (r.ok()) {
    res.status = 200;
    body["ok"] = true;
    body["result"] = r.value();
  } else {
    res.status = 400;
    body["error"] = r.error().Text();
  }
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                  "application/json");
}

Result<OrderedJson> nullOr(const Error& err) {
  if (!err.ok()) return err;
  return OrderedJson(nullptr);
}

bool readOnlyPath(const std::string& p) {
  return p == "/status" || p == "/problems" || p == "/activity" || p == "/folders" ||
         p == "/hello";
}

}  // namespace

struct Server::Impl {
  Commands* commands = nullptr;
  std::unique_ptr<httpd::Server> srv;
  int port = 0;
  std::string path;
  std::string secret;
  std::string nonce;
  std::vector<std::string> hosts;
  detail::limiter lim;
  Context ctx = Context::WithCancel(Context::Background());

  Mutex mu;
  bool closed PELLIX_GUARDED_BY(mu) = false;
  bool quitting PELLIX_GUARDED_BY(mu) = false;
  std::jthread quitter PELLIX_GUARDED_BY(mu);

  void route(const httpd::Request& req, httpd::Response& res);
  void dispatch(const httpd::Request& req, httpd::Response& res);
  void quitSoon();
};

// A browser marks every request it makes: Sec-Fetch-* on every request to a
// loopback address, Origin on cross-site ones other than plain loads, and
// Referer unless a page turns it off. The console's own client sends none
// of them, and it sends the secret on everything but /hello, which a page
// cannot add (a custom header needs a preflight the browser sends with an
// Origin). Such requests are refused before the limiter sees them: otherwise
// a page loading a few dozen images from this port would count as wrong
// secrets and lock the console out of its own daemon.
namespace {
bool fromBrowser(const httpd::Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (HasPrefix(AsciiLower(name), "sec-fetch-")) return true;
  }
  if (!req.get_header_value("Origin").empty()) return true;
  if (req.has_header("Referer")) return true;
  return req.path != "/hello" && !req.has_header(kSecretHeader);
}
}  // namespace

void Server::Impl::route(const httpd::Request& req, httpd::Response& res) {
  if (fromBrowser(req)) {
    plain(res, 403, "forbidden");
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!lim.allow(now)) {
    res.set_header("Retry-After", "60");
    plain(res, 429, "too many requests");
    return;
  }
  // A Host other than the loopback address and this port is a name that
  // was made to point here (DNS rebinding).
  std::string host = req.get_header_value("Host");
  bool host_ok = false;
  for (const std::string& h : hosts) host_ok = host_ok || host == h;
  if (!host_ok || req.get_header_value_count("Host") != 1) {
    plain(res, 403, "forbidden");
    return;
  }
  if (req.method != "POST" && !(req.method == "GET" && readOnlyPath(req.path))) {
    res.set_header("Allow", "POST");
    plain(res, 405, "method not allowed");
    return;
  }
  if (req.path == "/hello") {
    OrderedJson hello;
    hello["nonce"] = nonce;
    hello["pid"] = detail::currentPid();
    writeJSON(res, hello);
    return;
  }
  if (req.get_header_value_count(kSecretHeader) != 1 ||
      !ConstantTimeEqual(req.get_header_value(kSecretHeader), secret)) {
    lim.refused(now);
    plain(res, 403, "forbidden");
    return;
  }
  dispatch(req, res);
}

void Server::Impl::dispatch(const httpd::Request& req, httpd::Response& res) {
  const std::string& p = req.path;
  Commands& c = *commands;
  if (p == "/status") return writeJSON(res, c.StatusJSON());
  if (p == "/problems") return writeJSON(res, c.ProblemsJSON());
  if (p == "/activity") return writeJSON(res, c.ActivityJSON());
  if (p == "/folders") return writeJSON(res, c.FoldersJSON());
  if (p == "/sync") {
    c.SyncNow();
    return writeJSON(res, OrderedJson(nullptr));
  }
  if (p == "/pause") return writeJSON(res, nullOr(c.Pause()));
  if (p == "/resume") return writeJSON(res, nullOr(c.Resume()));
  if (p == "/select" || p == "/deselect") {
    std::string folder = req.has_param("folder") ? req.get_param_value("folder") : "";
    return writeJSON(res, nullOr(c.SetSelected(folder, p == "/select")));
  }
  if (p == "/holds/keep") return writeJSON(res, nullOr(c.ResolveHeldDeletes(false)));
  if (p == "/holds/remove") return writeJSON(res, nullOr(c.ResolveHeldDeletes(true)));
  if (p == "/signout") return writeJSON(res, nullOr(c.SignOut(ctx)));
  if (p == "/quit") {
    writeJSON(res, OrderedJson(nullptr));
    quitSoon();
    return;
  }
  plain(res, 404, "404 page not found");
}

// The answer goes out first; the daemon starts stopping a moment later, so
// the client is not left without a reply.
void Server::Impl::quitSoon() {
  MutexLock l(mu);
  if (quitting) return;
  quitting = true;
  Commands* c = commands;
  quitter = std::jthread([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->Quit();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

int Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Serve(const std::string& config_dir,
                                              const std::string& root,
                                              const std::string& version, Commands& commands) {
  auto impl = std::make_unique<Impl>();
  impl->commands = &commands;
  Impl* s = impl.get();
  // Any local program can open connections here: each request must arrive
  // whole within its limits, and connections that never finish one make
  // room for new clients instead of holding the channel.
  s->srv = std::make_unique<httpd::Server>(httpd::Options{
      .handler = [s](const httpd::Request& req, httpd::Response& res) { s->route(req, res); },
      .header_timeout = std::chrono::seconds(5),
      .request_timeout = std::chrono::seconds(15),
      .write_timeout = std::chrono::seconds(30),
      .idle_timeout = std::chrono::seconds(60),
      .max_header_bytes = 16384,
      .max_body_bytes = detail::kBodyLimit,
  });
  Result<int> port = s->srv->Listen("127.0.0.1", 0);
  if (!port.ok()) return Error::Wrap(port.error(), "could not listen on 127.0.0.1");
  s->port = *port;
  // Serving starts now, so that every failure below stops a running
  // server. Until the handshake file exists nobody knows the secret, so
  // nothing can be asked of it.
  auto fail = [s](Error err) -> Error {
    s->srv->Stop();
    return err;
  };
  if (Error err = s->srv->Start(); !err.ok()) {
    return fail(Error::Wrap(err, "could not start serving on 127.0.0.1"));
  }

  Result<std::string> secret = RandomString(24);
  if (!secret.ok()) return fail(Error::Wrap(secret.error(), "could not make the control secret"));
  Result<std::string> nonce = RandomString(16);
  if (!nonce.ok()) return fail(Error::Wrap(nonce.error(), "could not make the control nonce"));
  s->secret = HexEncode(secret.value());
  s->nonce = HexEncode(nonce.value());
  s->path = fsx::JoinPath(config_dir, kHandshakeFile);
  for (const char* h : {"127.0.0.1:", "localhost:", "[::1]:", "::1:"}) {
    s->hosts.push_back(h + std::to_string(s->port));
  }

  Handshake hs{s->port, s->secret, s->nonce, detail::currentPid(), version, root,
               detail::utcNowRFC3339()};
  if (Error err = detail::writeHandshake(config_dir, s->path, hs); !err.ok()) return fail(err);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Error Server::Close() {
  if (!impl_) return Error();
  {
    MutexLock l(impl_->mu);
    if (impl_->closed) return Error();
    impl_->closed = true;
  }
  (void)fsx::RealFs().Remove(impl_->path);
  impl_->ctx.Cancel();
  impl_->srv->Stop();
  std::jthread quitter;
  {
    MutexLock l(impl_->mu);
    quitter = std::move(impl_->quitter);
  }
  if (quitter.joinable()) quitter.join();
  return Error();
}

}  // namespace pellix::control
