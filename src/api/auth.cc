/*
 * Signs a user in by one of two routes, the browser or a typed pairing code, and both turn a grant
 * into a token in the same two steps. The browser route binds a loopback server, sends the browser
 * to the authorize page through a one-time local address, and blocks until a callback with the
 * right state fills a slot. The pairing route sends its code straight away. In either case
 * exchange trades the grant for a token, and finishSignIn uses that token to load the session and
 * pick the workspace. The server's worker threads and the waiting flow share the slot and a few
 * strings, which must be set before the server starts.
 */
#include "api/auth.h"

#include <condition_variable>

#include "api/http_internal.h"
#include "api/text.h"
#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/url.h"
#include "fsx/launch_file.h"
#include "fsx/user_dirs.h"
#include "httpd/server.h"
#include "logx/redact.h"
#include "version/version.h"

namespace pellix::api {
namespace {

// Taken from the log redaction header instead of written again here, so the prefix demanded of a
// token and the one declared there cannot drift apart.
constexpr std::string_view kTokenPrefix = logx::kTokenPrefix;

// Whitespace goes before slashes, so " / " becomes "/" and then the empty string, which SignIn
// refuses. Paths can then be appended with their own leading slash.
std::string trimBase(std::string_view base) {
  std::string b(TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// The host of the service's web site: the base address's host without an
// "api." in front, as the address the user knows.
std::string webHost(const std::string& base) {
  auto u = ParseURL(base);
  // An address that does not parse is returned whole, so the message built from it still names
  // something.
  if (!u.ok()) return base;
  std::string h = u->Hostname();
  // The test runs on a lower-cased copy while the cut is made on h itself, so "API.Web" gives
  // "Web".
  if (HasPrefix(AsciiLower(h), "api.")) h = h.substr(4);
  return h;
}

Error noWorkspace(const std::string& base) {
  return Error::New("the account has no workspace selected; open " + webHost(base) +
                    " once and try again");
}

struct Exchanged {
  std::string token, device_name, user_email, user_name;
};

// This client has no token, because the token is what the call is meant to fetch. The lambda fills
// x by reference while Call runs, and a failed call returns before x is looked at.
Result<Exchanged> exchange(const Context& ctx, const std::string& base,
                           const HTTPClient& client, const LogFunc& log,
                           const Form& form) {
  HTTPOptions o;
  o.base = base;
  o.client = client;
  o.max_retries = 1;
  o.log = log;
  PELLIX_ASSIGN_OR_RETURN(auto h, New(std::move(o)));
  Exchanged x;
  PELLIX_RETURN_IF_ERROR(HTTPInternal::Call(*h, ctx, "mobile_token", form, false,
                                 [&](const JsonValue& obj, std::string_view) {
                                   x.token = flexText(member(obj, "access_token"));
                                   // Both objects are optional. A missing user is made up for in
                                   // finishSignIn from the session, but a missing device just
                                   // leaves device_name empty.
                                   if (const JsonValue* d = member(obj, "device")) {
                                     x.device_name = cleanText(flexText(member(*d, "name")), 200);
                                   }
                                   if (const JsonValue* u = member(obj, "user")) {
                                     x.user_email = cleanText(flexText(member(*u, "email")), 200);
                                     x.user_name = cleanText(flexText(member(*u, "name")), 200);
                                   }
                                   return Error();
                                 }));
  // Stops an absent or foreign token before it is used for a request: "tok_nope" is long enough
  // but has the wrong prefix.
  if (x.token.size() < 4 || !HasPrefix(x.token, kTokenPrefix)) {
    return Error::New("the server did not return a usable sign-in token");
  }
  return x;
}

// Builds a second client that carries the new token, so loading the session also shows that the
// server accepts it. Email and name fall back to the session separately: an exchange reply with an
// email but a blank name keeps its email and takes the session's name.
Result<SignInResult> finishSignIn(const Context& ctx, const std::string& base,
                                  const HTTPClient& client, const LogFunc& log,
                                  Exchanged x) {
  HTTPOptions o;
  o.base = base;
  o.token = std::make_shared<StaticToken>(x.token);
  o.client = client;
  o.max_retries = 2;
  o.log = log;
  PELLIX_ASSIGN_OR_RETURN(auto h, New(std::move(o)));
  PELLIX_ASSIGN_OR_RETURN(api::Session s, h->Session(ctx));
  SignInResult r;
  r.access_token = x.token;
  r.device_name = x.device_name;
  r.user_email = x.user_email.empty() ? s.user.email : x.user_email;
  r.user_name = x.user_name.empty() ? s.user.name : x.user_name;
  r.workspace_id = s.current_workspace_id;
  // The token has been issued by now, but without a workspace the whole result is dropped and the
  // caller gets only the error.
  if (r.workspace_id.empty()) return noWorkspace(base);
  return r;
}

// The handler leaves at least one field filled. If both are, err wins, since SignIn looks at it
// first.
struct Callback {
  std::string code;
  std::string err;
};

// The one-place queue between the callback handler and the flow: a put
// never blocks and only the first one counts.
class CallbackSlot {
 public:
  // The inner block releases mu_ before the notify, so the woken waiter need not wait for this
  // thread to let go of it. A second put returns early and leaves the stored value as it was.
  void Put(Callback c) {
    {
      MutexLock g(mu_);
      if (value_) return;
      value_ = std::move(c);
    }
    cv_.notify_all();
  }
  // The value is stored, not just signalled, so a callback that arrives before anyone waits is
  // still found. An empty result means that ctx ended first.
  std::optional<Callback> Wait(const Context& ctx) {
    MutexLock lock(mu_);
    ctx.Wait(lock, cv_, [&]() PELLIX_REQUIRES(mu_) { return value_.has_value(); });
    return value_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Callback> value_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace

// Each character carries 6 bits: 24 bytes (192 bits) give 32 characters, and 32 bytes (256 bits)
// give 43.
Result<std::string> randomURLSafe(size_t n) {
  PELLIX_ASSIGN_OR_RETURN(std::string b, RandomString(n));
  return Base64URL(b);
}

// The hash covers the verifier's 43 characters, not the 32 random bytes behind them, because the
// text is what the server receives and hashes. The raw digest is then encoded, not its hex form.
Result<PKCE> NewPKCE() {
  PKCE p;
  PELLIX_ASSIGN_OR_RETURN(p.verifier, randomURLSafe(32));
  Sha256Digest d = Sha256Of(p.verifier);
  p.challenge = Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return p;
}

bool ValidLoopbackRedirect(std::string_view a) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kSuffix = "/callback";
  if (!HasPrefix(a, kPrefix) || !HasSuffix(a, kSuffix)) return false;
  // The lengths are unsigned, so a shorter address would make the subtraction below wrap around.
  if (a.size() < kPrefix.size() + kSuffix.size()) return false;
  std::string_view port = a.substr(kPrefix.size(), a.size() - kPrefix.size() - kSuffix.size());
  // With at most five digits v stays below 100000 and cannot overflow. 65536 passes here and is
  // caught by the range check at the end.
  if (port.size() < 4 || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1024 && v <= 65535;
}

// Title and text are literals picked by the flag. Nothing from the request reaches the HTML, which
// is why there is no escaping.
std::string callbackPage(bool cancelled) {
  const char* title = cancelled ? "Sign-in cancelled" : "Signed in";
  const char* text = cancelled ? "Nothing was changed. You can close this tab and try again."
                               : "Pellix Files is set up on this computer. You can close this tab.";
  // The markup is a format string, so a percent sign added to its CSS has to be doubled.
  return StrFormat(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>%s</title>\n</head>\n"
      "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;"
      "justify-content:center;background:#f7f7f8;color:#1b1b1f;"
      "font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;font-size:16px;"
      "line-height:1.5\">\n"
      "<div style=\"background:#fff;max-width:28rem;padding:2rem;border-radius:14px;"
      "box-shadow:0 1px 4px rgba(0,0,0,0.08)\">\n"
      "<h1 style=\"font-size:1.3rem;margin:0 0 0.5rem\">%s</h1>\n"
      "<p style=\"color:#555;margin:0\">%s</p>\n</div>\n</body>\n</html>\n",
      title, title, text);
}

// Binding and starting are separate steps because the redirect address needs the port, and the
// handler needs values that are built from that address.
Result<SignInResult> SignIn(const Context& parent, SignInOptions o) {
  std::string base = trimBase(o.base);
  if (base.empty()) return Error::New("api: SignIn needs a BaseURL");
  // Before the browser opens: the exchange after it would fail without one.
  if (!o.client.transport) return Error::New("api: no transport");
  auto limit = o.timeout.count() < 1 ? std::chrono::nanoseconds(std::chrono::minutes(45))
                                     : o.timeout;
  // One deadline covers the wait, the exchange and the session request, so time spent in the
  // browser is taken from the later steps.
  Context ctx = Context::WithTimeout(parent, std::chrono::duration_cast<Context::Clock::duration>(limit));

  // The handler holds references to the locals from here on. They are declared before srv so that
  // they are destroyed after it.
  CallbackSlot slot;
  std::string expected;
  // The browser is first sent to a one-time local address that redirects
  // to the authorize page. A program's command line can be read by every
  // user of the computer, and the authorize address holds the state, with
  // which anyone could deliver a callback of their own (a forged
  // "cancelled", or a code for their own account). Neither address goes on
  // a command line: the browser is handed a private launch file that
  // forwards to the local address, which its first visit uses up; the file
  // goes then, or when the flow ends.
  std::string start_path;
  std::string authorize;
  Mutex start_mu;
  bool started = false;
  std::unique_ptr<fsx::LaunchFile> launch;
  auto start = [&](const httpd::Request& req, httpd::Response& res) {
    bool first = false;
    // Only the exact path uses up the address; a wrong guess changes nothing. Two workers may get
    // here together, and the lock lets just one of them see started as false.
    if (req.path.size() == start_path.size() && ConstantTimeEqual(req.path, start_path)) {
      MutexLock g(start_mu);
      first = !started;
      started = true;
    }
    // launch is null when the caller gave no open_browser.
    if (first && launch) launch->Remove();
    if (!first) {
      res.status = 404;
      res.set_content("Not found.", "text/plain; charset=utf-8");
      return;
    }
    // A 303 makes the browser fetch the target with GET. The Location holds the state, so the
    // response is kept out of caches.
    res.set_redirect(authorize, 303);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
  };
  // The browser's two requests: each must arrive whole within its limits,
  // and other local programs connecting here cannot hold the server.
  httpd::Server srv(httpd::Options{
      .handler =
          [&slot, &expected, &start](const httpd::Request& req, httpd::Response& res) {
            // A HEAD for the one-time address falls through to the 404 below and does not use it
            // up.
            if (HasPrefix(req.path, "/start/") && req.method == "GET") return start(req, res);
            if (req.path != "/callback" || (req.method != "GET" && req.method != "HEAD")) {
              res.status = 404;
              res.set_content("Not found.", "text/plain; charset=utf-8");
              return;
            }
            // A missing or wrong state gets a 400 and leaves the slot alone, so the flow keeps
            // waiting for the real callback.
            std::string got = req.get_param_value("state");
            if (got.size() != expected.size() || !ConstantTimeEqual(got, expected)) {
              res.status = 400;
              res.set_content("Unexpected request.", "text/plain; charset=utf-8");
              return;
            }
            // The error text ends up in a message to the user, so it is cleaned first: "bad<code>
            // x" becomes "badcodex".
            Callback c{req.get_param_value("code"), CleanServerCode(req.get_param_value("error"))};
            // Without this, a callback with neither value would look like a success and send an
            // empty code to the exchange.
            if (c.code.empty() && c.err.empty()) c.err = "invalid_request";
            res.status = 200;
            res.set_header("Cache-Control", "no-store");
            res.set_content(callbackPage(!c.err.empty()), "text/html; charset=utf-8");
            // c is moved away here, so the page that depends on its err has to be built first.
            slot.Put(std::move(c));
          },
      .header_timeout = std::chrono::seconds(10),
      .request_timeout = std::chrono::seconds(15),
      .write_timeout = std::chrono::seconds(30),
      .max_header_bytes = 16384,
      .max_body_bytes = 4096,
      .workers = 2,
      .keep_alive = false,
  });
  int port = 0;
  if (o.listen) {
    auto p = o.listen(srv);
    if (!p.ok()) return Error::Wrap(p.error(), "could not open a local port for sign-in");
    port = *p;
  } else {
    auto p = srv.Listen("127.0.0.1", 0);
    if (!p.ok()) return Error::Wrap(p.error(), "could not open a local port for sign-in");
    port = *p;
  }
  std::string redirect = StrFormat("http://127.0.0.1:%d/callback", port);
  // Catches a port outside the accepted range, such as 80 returned by a listen hook, before any
  // address is built from it.
  if (!ValidLoopbackRedirect(redirect)) {
    return Error::New(StrFormat("the local sign-in port %d cannot be used; try again", port));
  }
  auto pkce = NewPKCE();
  if (!pkce.ok()) return Error::Wrap(pkce.error(), "could not prepare sign-in");
  auto state = randomURLSafe(24);
  if (!state.ok()) return Error::Wrap(state.error(), "could not prepare sign-in");
  auto start_token = randomURLSafe(24);
  if (!start_token.ok()) return Error::Wrap(start_token.error(), "could not prepare sign-in");
  // Worked out once, so the authorize page and the token request name the same device.
  std::string device = o.device_name.empty() ? fsx::DeviceName() : o.device_name;
  // Only the challenge goes into the address; the verifier stays in this process until the
  // exchange.
  Form q{{"code_challenge", pkce->challenge},
         {"code_challenge_method", "S256"},
         {"device_name", device},
         {"platform", version::System()},
         {"redirect_uri", redirect},
         {"state", *state}};
  const std::string addr = base + "/mobile/authorize?" + encodeForm(q);
  // Set before serving starts, and only read afterwards.
  expected = *state;
  start_path = "/start/" + *start_token;
  authorize = addr;
  const std::string by_hand = "could not open your browser. Open this address by hand: " + addr;
  if (o.open_browser) {
    auto made = fsx::LaunchFile::New(StrFormat("http://127.0.0.1:%d", port) + start_path);
    if (!made.ok()) {
      if (o.log) o.log("sign-in: " + made.error().Text());
      return Error::New(by_hand);
    }
    // The handler reads launch without a lock, so it has to be in place before Start().
    launch = std::move(*made);
  }
  if (Error err = srv.Start(); !err.ok()) {
    return Error::Wrap(err, "could not open a local port for sign-in");
  }

  std::optional<Callback> cb;
  {
    if (o.log) o.log("sign-in: opening " + RedactURL(addr));
    if (o.open_browser) {
      // Only the launch file's path is handed over, never the authorize address.
      if (Error e = o.open_browser(launch->Path()); !e.ok()) return Error::New(by_hand);
    }
    cb = slot.Wait(ctx);
    // However the flow ends from here, the local server is gone first.
    srv.Stop();
  }
  if (!cb) return Error::New("sign-in timed out before the browser came back");
  if (!cb->err.empty()) {
    if (cb->err == "access_denied") return Error::New("sign-in was cancelled");
    return Error::New("sign-in failed: " + cb->err);
  }
  // redirect_uri repeats the value from the authorize address. The verifier leaves the process
  // here for the first time, which lets the server match it against the challenge it was given
  // earlier.
  Form form{{"grant_type", "authorization_code"},
            {"code", cb->code},
            {"code_verifier", pkce->verifier},
            {"redirect_uri", redirect},
            {"device_name", device},
            {"platform", version::System()},
            {"app_version", version::kVersion}};
  if (!o.os_version.empty()) form["os_version"] = o.os_version;
  PELLIX_ASSIGN_OR_RETURN(Exchanged x, exchange(ctx, base, o.client, o.log, form));
  return finishSignIn(ctx, base, o.client, o.log, std::move(x));
}

// Needs no local server or proof key, and adds no time limit of its own to ctx.
Result<SignInResult> PairingSignIn(const Context& ctx, const std::string& base_in,
                                   const std::string& code_in, const std::string& device_name,
                                   HTTPClient client, LogFunc log) {
  std::string base = trimBase(base_in);
  std::string code(TrimSpace(code_in));
  // Changes ASCII letters only, whatever the locale: "  abc123 " is sent as "ABC123". Other
  // characters stay and count towards the minimum of six.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.size() < 6) return Error::New("that pairing code looks too short");
  Form form{{"grant_type", "pairing"},
            {"code", code},
            {"device_name", device_name.empty() ? fsx::DeviceName() : device_name},
            {"platform", version::System()},
            {"app_version", version::kVersion}};
  Result<Exchanged> x = exchange(ctx, base, client, log, form);
  if (!x.ok()) {
    // The server refuses a used, expired or unknown code alike; the user
    // needs only what to do next. The record stays reachable below it.
    const Failure* f = AsFailure(x.error());
    // Just this one refusal is reworded; other failures, such as a bad token, go back to the
    // caller unchanged.
    if (f != nullptr && f->kind == Kind::kRejected && f->server_code == "invalid_grant") {
      return Error::WrapOpaque(x.error(), "that pairing code has already been used or has expired. Get "
                                    "a new code and try again.");
    }
    return x.error();
  }
  return finishSignIn(ctx, base, client, log, std::move(*x));
}

}  // namespace pellix::api
