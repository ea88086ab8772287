// The WinHTTP transport: the system's TLS stack, certificate checks and
// connection pool.
//
// Requests run in WinHTTP's synchronous mode on the calling thread. Before
// each wait (sending, the answer's headers, every body read) WinHTTP's own
// time limits are set from what is left of the Context's deadline, so every
// wait ends by the deadline; WinHTTP reports that as a time-out, which is
// turned into the Context's error. A Context that is cancelled (or whose
// deadline passes) also closes the request handle from another thread,
// which makes a blocked call return at once on Windows (not under Wine).
// WinHTTP keeps idle connections per session itself (at most 8 per server
// here); its idle lifetime is the system's own, not configurable per
// session.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/proxy.h"
#include "api/transport.h"
#include "base/text.h"
#include "base/url.h"
#include "base/win/wide.h"

#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#endif
#ifndef WINHTTP_PROTOCOL_FLAG_HTTP2
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif

namespace pellix::api {
namespace {

using detail::methodWord;

// A WinHTTP time-out that ends at the deadline is the deadline passing,
// even when WinHTTP's clock ran a little ahead of ours.
Error waitError(const Context& ctx, DWORD code) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (code == ERROR_WINHTTP_TIMEOUT) {
    if (auto dl = ctx.Deadline(); dl && std::chrono::steady_clock::now() +
                                                std::chrono::milliseconds(50) >= *dl) {
      return Error::From(kErrDeadlineExceeded);
    }
  }
  return Error();
}

constexpr int kConnectMs = 15000;
constexpr int kHeaderMs = 60000;

// Sets the request's time limits for the next wait: the usual ones, cut to
// what is left of the deadline. `wait_ms` is the usual limit of the wait
// itself (-1: none). Fails with the Context's error when nothing is left.
Error limitWait(const Context& ctx, HINTERNET request, int wait_ms) {
  int connect = kConnectMs, send = -1, receive = wait_ms;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *dl - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ctx.Err().ok() ? Error::New("the deadline passed") : ctx.Err();
    // 0 would mean no limit at all.
    int cap = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(std::max<int64_t>(left, 1));
    connect = std::min(connect, cap);
    send = cap;
    receive = receive < 0 ? cap : std::min(receive, cap);
  }
  WinHttpSetTimeouts(request, -1, connect, send, receive);
  // The wait for the answer's headers has a limit of its own.
  DWORD headers = receive < 0 ? 0 : static_cast<DWORD>(receive);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers);
  return Error();
}

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was not accepted";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer was malformed";
    default: return StrFormat("winhttp error %lu", static_cast<unsigned long>(code));
  }
}

// The request handle, closable once from any thread.
struct Handles {
  std::mutex mu;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  bool closed = false;
  void Close() {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return;
    closed = true;
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
  }
};

// Closes the handles when the context ends: at once on cancellation, and
// from a small watcher thread when a deadline passes.
class Guard {
 public:
  Guard(const Context& ctx, std::shared_ptr<Handles> h) : h_(h) {
    hook_ = ctx.OnCancel([h] { h->Close(); });
    if (auto dl = ctx.Deadline()) {
      watcher_ = std::thread([this, h, dl = *dl] {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, dl, [&] { return done_; })) h->Close();
      });
    }
  }
  ~Guard() {
    hook_.Reset();
    if (watcher_.joinable()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        done_ = true;
      }
      cv_.notify_all();
      watcher_.join();
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::shared_ptr<Handles> h_;
  CancelHook hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// The answer's body. WinHTTP takes a connection that closes early for the
// end of the body, so the bytes are counted against Content-Length and a
// short body is an error, as on the other transport.
class WinBody : public Body {
 public:
  WinBody(std::shared_ptr<Handles> h, std::unique_ptr<Guard> g, Context ctx, std::string what,
          int64_t expected)
      : h_(std::move(h)), guard_(std::move(g)), ctx_(std::move(ctx)), what_(std::move(what)),
        expected_(expected) {}
  ~WinBody() override {
    guard_.reset();
    h_->Close();
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (Error e = ctx_.Err(); !e.ok()) return Error::Wrap(e, what_);
    if (n == 0) return size_t{0};
    if (Error e = limitWait(ctx_, h_->request, kHeaderMs); !e.ok()) return Error::Wrap(e, what_);
    DWORD got = 0;
    DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
    if (!WinHttpReadData(h_->request, buf, want, &got)) {
      DWORD code = GetLastError();
      if (Error e = waitError(ctx_, code); !e.ok()) return Error::Wrap(e, what_);
      return Error::New(what_ + ": " + winhttpText(code));
    }
    read_ += got;
    if (got == 0 && expected_ >= 0 && read_ < expected_) {
      return Error::New(StrFormat("%s: the answer ended after %lld of %lld bytes", what_.c_str(),
                                  static_cast<long long>(read_),
                                  static_cast<long long>(expected_)));
    }
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<Handles> h_;
  std::unique_ptr<Guard> guard_;
  Context ctx_;
  std::string what_;
  int64_t expected_;  // Content-Length, -1 when unknown
  int64_t read_ = 0;
};

class WinTransport : public Transport {
 public:
  WinTransport() : env_(ProxyEnv::FromEnvironment()) {
    session_ = WinHttpOpen(L"PellixFiles", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_) {
      DWORD per_server = 8;
      WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &per_server, sizeof per_server);
      WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &per_server,
                       sizeof per_server);
      DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
      WinHttpSetOption(session_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
    }
  }
  ~WinTransport() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    std::string what = methodWord(req.method) + " " + Quote(req.url);
    if (!session_) return Error::New(what + ": WinHTTP is not available");
    auto u = ParseURL(req.url);
    if (!u.ok()) return Error::Wrap(u.error(), what);
    if (u->scheme != "http" && u->scheme != "https") {
      return Error::New(what + ": unsupported protocol scheme " + Quote(u->scheme));
    }
    if (Error e = ctx.Err(); !e.ok()) return Error::Wrap(e, what);
    bool tls = u->scheme == "https";
    int port = tls ? 443 : 80;
    if (!u->Port().empty()) port = std::atoi(u->Port().c_str());

    auto h = std::make_shared<Handles>();
    h->connect = WinHttpConnect(session_, win::Widen(u->Hostname()).c_str(),
                                static_cast<INTERNET_PORT>(port), 0);
    if (!h->connect) return Error::New(what + ": " + winhttpText(GetLastError()));
    std::wstring verb = win::Widen(req.method);
    std::wstring path = win::Widen(u->RequestURI());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (tls) flags |= WINHTTP_FLAG_SECURE;
    h->request = WinHttpOpenRequest(h->connect, verb.c_str(), path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!h->request) {
      DWORD code = GetLastError();
      h->Close();
      return Error::New(what + ": " + winhttpText(code));
    }
    auto guard = std::make_unique<Guard>(ctx, h);
    auto fail = [&](DWORD code) -> Error {
      guard.reset();
      h->Close();
      if (Error e = waitError(ctx, code); !e.ok()) return Error::Wrap(e, what);
      return Error::New(what + ": " + winhttpText(code));
    };
    auto failWith = [&](const Error& e) -> Error {
      guard.reset();
      h->Close();
      return Error::Wrap(e, what);
    };

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h->request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h->request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    std::string proxy = ProxyFor(*u, env_);
    if (!proxy.empty()) {
      auto p = ParseURL(proxy);
      std::wstring name = win::Widen(p.ok() ? p->host : proxy);
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = name.data();
      WinHttpSetOption(h->request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
    std::wstring headers;
    for (const auto& [k, v] : req.headers) {
      if (AsciiLower(k) == "content-length") continue;
      headers += win::Widen(k + ": " + v + "\r\n");
    }
    DWORD len = static_cast<DWORD>(req.body.size());
    // No time limit for resolving and sending bodies; 15 s to connect; 60 s
    // for the answer's headers; all of them within the deadline.
    if (Error e = limitWait(ctx, h->request, kHeaderMs); !e.ok()) return failWith(e);
    if (!WinHttpSendRequest(h->request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            len ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            len, len, 0)) {
      return fail(GetLastError());
    }
    if (Error e = limitWait(ctx, h->request, kHeaderMs); !e.ok()) return failWith(e);
    if (!WinHttpReceiveResponse(h->request, nullptr)) return fail(GetLastError());

    Response resp;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(h->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    resp.status = static_cast<int>(status);
    DWORD raw_size = 0;
    WinHttpQueryHeaders(h->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &raw_size, WINHTTP_NO_HEADER_INDEX);
    if (raw_size > 0) {
      std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(h->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_size,
                              WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(raw_size / sizeof(wchar_t));
        std::string text = win::Narrow(raw);
        size_t pos = text.find("\r\n");  // skip the status line
        while (pos != std::string::npos) {
          size_t next = text.find("\r\n", pos + 2);
          std::string_view line(text.data() + pos + 2,
                                (next == std::string::npos ? text.size() : next) - pos - 2);
          size_t colon = line.find(':');
          if (colon != std::string_view::npos) {
            resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(TrimSpace(line.substr(colon + 1))));
          }
          pos = next;
        }
      }
    }
    if (const std::string* cl = FindHeader(resp.headers, "Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(cl->c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) resp.content_length = v;
    }
    // Answers that carry no body whatever their headers say.
    bool bodyless = req.method == "HEAD" || resp.status == 204 || resp.status == 304 ||
                    (resp.status >= 100 && resp.status < 200);
    resp.body = std::make_unique<WinBody>(h, std::move(guard), ctx, what,
                                          bodyless ? -1 : resp.content_length);
    return resp;
  }

 private:
  HINTERNET session_ = nullptr;
  ProxyEnv env_;
};

}  // namespace

std::shared_ptr<Transport> NewPlatformTransport() { return std::make_shared<WinTransport>(); }

}  // namespace pellix::api
