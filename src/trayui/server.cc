#include "trayui/server.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <map>
#include <vector>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/url.h"
#include "fsx/fs.h"
#include "fsx/user_controlled.h"
#include "httpd/server.h"
#include "pathx/path.h"
#include "trayui/view.h"

namespace pellix::trayui {

namespace {

// The query parameter of the page's own address that carries its page
// token, and the form field that carries it on every action.
constexpr const char* kTokenParam = "t";
// The query parameter the page's own refresh adds: it wants the figures
// only, so a message waiting for the page stays where the page shows it.
constexpr const char* kRefreshParam = "refresh";
constexpr size_t kMaxHeaderBytes = 16384;
// The server refuses bodies over 8 KiB by itself (413), which
// holds a folder path of 4096 characters as long as few of them need
// escaping; bodies of other types are refused anyway, and this limit keeps
// them from being read at length.
constexpr size_t kMaxBody = 8 * 1024;
constexpr size_t kMaxFieldChars = 4096;
constexpr const char* kDenyText =
    "This page is no longer connected to Pellix Files.\nOpen it again from the Pellix Files "
    "menu.\n";

const char* const kSections[] = {"status",   "problems", "folders", "activity",
                                 "settings", "about",    "deletes"};

bool knownSection(std::string_view s) {
  return std::find(std::begin(kSections), std::end(kSections), s) != std::end(kSections);
}

void plain(httpd::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// The page's own address: the page token in the query, so that the page's
// reloads carry it, and the section in the fragment.
std::string pageTarget(std::string_view page_token, std::string_view section) {
  std::string target = std::string("/?") + kTokenParam + "=" + QueryEscape(page_token);
  if (!section.empty()) target += "#" + std::string(section);
  return target;
}

void seeOther(httpd::Response& res, std::string target) {
  res.status = 303;
  res.set_header("Location", std::move(target));
}

void securityHeaders(httpd::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store, max-age=0");
  res.set_header("X-Frame-Options", "DENY");
}

size_t headerBytes(const httpd::Request& req) {
  size_t n = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [k, v] : req.headers) n += k.size() + v.size() + 4;
  return n;
}

// Text trimmed at both ends and cut to its first `max` characters.
std::string trimTo(std::string_view s, size_t max) {
  s = TrimSpace(s);
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < max; count++) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

using Form = std::map<std::string, std::string>;

// An application/x-www-form-urlencoded body; the first value of a key wins.
Result<Form> parseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    PELLIX_ASSIGN_OR_RETURN(std::string key, QueryUnescape(pair.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      PELLIX_ASSIGN_OR_RETURN(value, QueryUnescape(pair.substr(eq + 1)));
    }
    form.emplace(std::move(key), std::move(value));
  }
  return form;
}

bool formContentType(const httpd::Request& req) {
  if (req.get_header_value_count("Content-Type") != 1) return false;
  const std::string header = req.get_header_value("Content-Type");
  std::string_view ct = header;
  ct = TrimSpace(ct.substr(0, ct.find(';')));
  return AsciiLower(ct) == "application/x-www-form-urlencoded";
}

// The value of the query parameter `key` in a request target, or empty.
std::string queryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k.ok() || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = QueryUnescape(pair.substr(eq + 1));
    return v.ok() ? *v : "";
  }
  return "";
}

bool sameSecret(std::string_view got, std::string_view want) {
  return got.size() == want.size() && ConstantTimeEqual(got, want);
}

struct OpenNonce {
  std::string value;
  std::string section;
  Clock::TimePoint expires;
  std::function<void()> on_used;
};

// A message for a page's next view, and the section it belongs to.
struct Flash {
  std::string message;
  std::string section;
};

// One browser page opened through a one-time link: its token and the
// message waiting for its next view.
struct PageRecord {
  std::string token;
  Flash flash;
};

struct Outcome {
  std::string section;
  std::string message;
};

// One row of the action table: the back end call, the section the browser
// returns to, and the message shown when the call worked.
struct ActionRow {
  const char* name;
  const char* section;
  const char* message;  // may be empty: no message
  Error (*call)(Backend&);
};

const ActionRow kActions[] = {
    {"sync", "status", "Looking for changes now.",
     [](Backend& b) { b.SyncNow(); return Error(); }},
    {"pause", "status", "Syncing is paused.", [](Backend& b) { return b.Pause(); }},
    {"resume", "status", "Syncing again.", [](Backend& b) { return b.Resume(); }},
    {"open_folder", "status", "", [](Backend& b) { return b.OpenSyncFolder(); }},
    {"sign_in", "status", "Your browser should open so you can sign in.",
     [](Backend& b) { b.SignIn(); return Error(); }},
    {"cancel_sign_in", "status", "Not waiting for the browser any more.",
     [](Backend& b) { b.CancelSignIn(); return Error(); }},
    {"holds_remove", "status",
     "They will be moved to Deleted files on Pellix Files, where they can be restored for 30 "
     "days.",
     [](Backend& b) { return b.ResolveHeldDeletes(true); }},
    {"holds_keep", "status", "They are being put back.",
     [](Backend& b) { return b.ResolveHeldDeletes(false); }},
    {"quit", "status", "Pellix Files is stopping.", [](Backend& b) { b.Quit(); return Error(); }},
    {"sign_out", "settings", "Signed out. Your files are still on this computer.",
     [](Backend& b) { return b.SignOut(); }},
    {"autostart_on", "settings", "Pellix Files will start when you sign in.",
     [](Backend& b) { return b.SetAutostart(true); }},
    {"autostart_off", "settings", "Pellix Files will not start by itself.",
     [](Backend& b) { return b.SetAutostart(false); }},
};

}  // namespace

struct Server::Impl {
  Backend* backend = nullptr;
  LogFunc log;
  Clock* clock = nullptr;
  RandomFunc random;
  std::unique_ptr<httpd::Server> srv;
  std::string addr;


  Mutex mu;
  bool done PELLIX_GUARDED_BY(mu) = false;
  std::vector<OpenNonce> opens PELLIX_GUARDED_BY(mu);
  // Least recently used first.
  std::vector<PageRecord> pages PELLIX_GUARDED_BY(mu);

  void logf(const std::string& line) const {
    if (log) log(line);
  }

  Result<std::string> randomURLSafe(size_t n) const {
    std::string buf(n, '\0');
    PELLIX_RETURN_IF_ERROR(random(buf.data(), n));
    return Base64URL(buf);
  }

  // --- one-time links and the flash ---

  std::string newURL(std::string_view section, std::function<void()> on_used) {
    auto value = randomURLSafe(32);
    if (!value.ok()) {
      logf("the Pellix Files window could not make a one-time link: " + value.error().Text());
      return "http://" + addr + "/";
    }
    Clock::TimePoint now = clock->Now();
    {
      MutexLock g(mu);
      std::erase_if(opens, [&](const OpenNonce& o) { return o.expires <= now; });
      if (opens.size() > kMaxOpenLinks - 1) {
        opens.erase(opens.begin(), opens.end() - (kMaxOpenLinks - 1));
      }
      std::string known = knownSection(section) ? std::string(section) : std::string();
      opens.push_back({*value, std::move(known), now + kOpenLinkLife, std::move(on_used)});
    }
    return "http://" + addr + "/?o=" + QueryEscape(*value);
  }

  std::optional<std::string> takeOpenNonce(std::string_view value) {
    if (value.empty()) return std::nullopt;
    Clock::TimePoint now = clock->Now();
    std::function<void()> on_used;
    std::optional<std::string> section;
    {
      MutexLock g(mu);
      std::erase_if(opens, [&](const OpenNonce& o) { return o.expires <= now; });
      for (auto it = opens.begin(); it != opens.end(); ++it) {
        if (sameSecret(value, it->value)) {
          section = std::move(it->section);
          on_used = std::move(it->on_used);
          opens.erase(it);
          break;
        }
      }
    }
    if (on_used) on_used();
    return section;
  }

  // --- pages ---

  // Records a page opened through a one-time link; the one idle for
  // longest makes room.
  void addPage(std::string page_token) {
    MutexLock g(mu);
    if (pages.size() > kMaxPages - 1) pages.erase(pages.begin(), pages.end() - (kMaxPages - 1));
    pages.push_back({std::move(page_token), {}});
  }

  // Whether `value` is a live page token; a page in use moves to the back
  // so the oldest idle one is the first to be dropped.
  bool usePage(std::string_view value) {
    if (value.empty()) return false;
    MutexLock g(mu);
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      if (!sameSecret(value, it->token)) continue;
      std::rotate(it, it + 1, pages.end());
      return true;
    }
    return false;
  }

  void setFlash(std::string_view page_token, Flash flash) {
    MutexLock g(mu);
    for (PageRecord& p : pages) {
      if (sameSecret(page_token, p.token)) p.flash = std::move(flash);
    }
  }

  Flash takeFlash(std::string_view page_token) {
    MutexLock g(mu);
    for (PageRecord& p : pages) {
      if (sameSecret(page_token, p.token)) return std::exchange(p.flash, Flash{});
    }
    return {};
  }

  // --- requests ---

  void wrap(const httpd::Request& req, httpd::Response& res) {
    try {
      securityHeaders(res);
      if (headerBytes(req) > kMaxHeaderBytes) {
        plain(res, 431, "Request headers too large.");
        return;
      }
      // Only requests addressed to this exact host and port: a web page that
      // reaches the port under its own host name (DNS rebinding) is turned
      // away here.
      if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != addr) {
        plain(res, 404, "Not found.");
        return;
      }
      if (req.path == "/") {
        handleRoot(req, res);
      } else if (req.path == "/action") {
        handleAction(req, res);
      } else {
        plain(res, 404, "404 page not found");
      }
    } catch (const std::exception& e) {
      failed(res, e.what());
    } catch (...) {
      failed(res, "an unknown failure");
    }
  }

  void failed(httpd::Response& res, const std::string& what) {
    logf("the Pellix Files window recovered from a failure: " + what);
    res.headers.clear();
    securityHeaders(res);
    plain(res, 500, "Something went wrong.");
  }

  void deny(httpd::Response& res) { plain(res, 401, kDenyText); }

  void handleRoot(const httpd::Request& req, httpd::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      plain(res, 405, "Use the buttons on the page.");
      return;
    }
    // A browser says where a request comes from; the page is only ever
    // opened by the browser itself (a link handed to it) or by its own
    // reloads, never by another site's image, frame or fetch. The tray
    // hands the browser its link inside a local launch file, which browsers
    // mark cross-site: a one-time link is taken from there too, but only as
    // the whole window's navigation, and the page then follows from a hop
    // of this server's own.
    const std::string open = queryValue(req.target, "o");
    const bool from_file = !open.empty() && launchNavigation(req);
    if (!from_file && !fetchSiteOK(req, {"same-origin", "none"})) {
      plain(res, 403, "Not allowed.");
      return;
    }
    if (!open.empty()) {
      // The page token first: when the random source fails, the link
      // stays for another try.
      auto page_token = randomURLSafe(32);
      if (!page_token.ok()) {
        plain(res, 500, "Something went wrong.");
        return;
      }
      if (auto section = takeOpenNonce(open)) {
        addPage(*page_token);
        if (from_file) {
          forward(res, pageTarget(*page_token, *section));
        } else {
          seeOther(res, pageTarget(*page_token, *section));
        }
        return;
      }
    }
    std::string page_token = queryValue(req.target, kTokenParam);
    if (!usePage(page_token)) {
      deny(res);
      return;
    }
    render(res, page_token, !queryValue(req.target, kRefreshParam).empty());
  }

  // The request's Sec-Fetch-Site, when the browser sent one, is one of
  // `allowed`. Programs send none; they are held off by the page token.
  // A top-level navigation marked cross-site, as from a local file page.
  static bool launchNavigation(const httpd::Request& req) {
    auto one = [&](const char* name, std::string_view want) {
      return req.get_header_value_count(name) == 1 && req.get_header_value(name) == want;
    };
    return one("Sec-Fetch-Site", "cross-site") && one("Sec-Fetch-Mode", "navigate") &&
           one("Sec-Fetch-Dest", "document");
  }

  // Sends the browser on to target from a page of this server's, so that
  // the page's own request is same-origin. The script moves on while the
  // hop is still loading (a refresh waits for it to end); it is the same
  // on every hop, so the policy names it by its hash, and the refresh is
  // there for a browser without scripts.
  static void forward(httpd::Response& res, const std::string& target) {
    static const std::string script = "location.replace(document.getElementById(\"to\").href);";
    static const std::string policy = [] {
      Sha256Digest d = Sha256Of(script);
      return "default-src 'none'; script-src 'sha256-" +
             Base64Std(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
    }();
    res.status = 200;
    res.set_header("Content-Security-Policy", policy);
    res.set_content("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta http-equiv=\"refresh\" content=\"0;url=" + target +
                        "\"><title>Pellix Files</title></head><body><a id=\"to\" href=\"" +
                        target + "\">Pellix Files</a><script>" + script +
                        "</script></body></html>\n",
                    "text/html; charset=utf-8");
  }

  static bool fetchSiteOK(const httpd::Request& req,
                          std::initializer_list<std::string_view> allowed) {
    size_t n = req.get_header_value_count("Sec-Fetch-Site");
    if (n == 0) return true;
    if (n != 1) return false;
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    return std::find(allowed.begin(), allowed.end(), site) != allowed.end();
  }

  // A post must come from this page itself: browsers send an Origin with
  // every form post, and it must name this server exactly. A post without
  // one is not the page's.
  bool originOK(const httpd::Request& req) const {
    return req.get_header_value_count("Origin") == 1 &&
           req.get_header_value("Origin") == "http://" + addr &&
           fetchSiteOK(req, {"same-origin"});
  }

  void handleAction(const httpd::Request& req, httpd::Response& res) {
    if (req.method != "POST") {
      plain(res, 405, "Use the buttons on the page.");
      return;
    }
    if (!originOK(req)) {
      plain(res, 403, "Not allowed.");
      return;
    }
    if (!formContentType(req)) {
      plain(res, 400, "Bad request.");
      return;
    }
    auto form = parseForm(req.body);
    if (!form.ok()) {
      plain(res, 400, "Bad request.");
      return;
    }
    auto t = form->find(kTokenParam);
    if (t == form->end() || !usePage(t->second)) {
      deny(res);
      return;
    }
    auto get = [&](const char* key) {
      auto it = form->find(key);
      return it == form->end() ? std::string() : it->second;
    };
    Outcome out = perform(get("do"), get("path"), get("folder"));
    if (!out.message.empty()) setFlash(t->second, {out.message, out.section});
    seeOther(res, pageTarget(t->second, out.section));
  }

  Outcome perform(const std::string& action, const std::string& path_field,
                  const std::string& folder_field) {
    auto failedWith = [](const char* section, const Error& e) {
      return Outcome{section, detail::Sentence(e.Text())};
    };
    for (const ActionRow& a : kActions) {
      if (action != a.name) continue;
      Error e = a.call(*backend);
      if (!e.ok()) return failedWith(a.section, e);
      return {a.section, a.message};
    }
    if (action == "set_root") {
      std::string path = trimTo(path_field, kMaxFieldChars);
      if (path.empty()) return {"settings", "Type the full path of the folder you want to use."};
      // A relative path would land in whatever folder the tray was started
      // from, which the user never sees.
      if (!fsx::IsFullPath(path)) {
        return {"settings", "Choose a full folder path, such as " + fsx::FullPathExample() + "."};
      }
      // Another user who can change the folder could read the account's
      // files there, or plant files that then get uploaded.
      if (Error e = fsx::CheckUserControlled(path); !e.ok()) return failedWith("settings", e);
      if (Error e = backend->SetRoot(path); !e.ok()) return failedWith("settings", e);
      return {"settings",
              "The Pellix Files folder has moved. Nothing was deleted: both folders are compared "
              "from scratch."};
    }
    if (action == "folder_on" || action == "folder_off") {
      bool on = action == "folder_on";
      // The field holds a Path from the folder list; anything else (an
      // absolute path, a drive, a control character) is refused as it is,
      // never repaired into some other folder.
      pathx::SyncPathCheck folder = pathx::ParseSyncPath(trimTo(folder_field, kMaxFieldChars));
      if (!folder.check) return {"folders", "That is not a folder inside the Pellix Files folder."};
      if (Error e = backend->SetSelected(folder.path, on); !e.ok()) return failedWith("folders", e);
      return {"folders", "\"" + folder.path + (on ? "\" is being synced again."
                                                    : "\" is not being synced any more.")};
    }
    return {"", "That button is not understood."};
  }

  // A refresh (the page's own script asking for the newest figures) leaves
  // a waiting message for the next full view.
  void render(httpd::Response& res, std::string_view page_token, bool refresh) {
    // The nonce first: when the random source fails nothing is read, and a
    // waiting message is kept for the next view.
    auto nonce = randomURLSafe(16);
    if (!nonce.ok()) {
      plain(res, 500, "Something went wrong.");
      return;
    }
    detail::View v = detail::BuildView(*backend, log);
    v.nonce = *nonce;
    v.token = std::string(page_token);
    v.figures_only = refresh;
    if (!refresh) {
      Flash f = takeFlash(page_token);
      v.flash = std::move(f.message);
      v.flash_section = std::move(f.section);
    }
    // connect-src lets the page's script fetch its own refresh and nothing
    // else.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'nonce-" + v.nonce + "'; script-src 'nonce-" +
                       v.nonce +
                       "'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
                       "frame-ancestors 'none'");
    res.status = 200;
    res.set_content(detail::RenderPage(v), "text/html; charset=utf-8");
  }

  Error close() {
    {
      MutexLock g(mu);
      if (done) return Error();
      done = true;
    }
    srv->Stop();
    return Error();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

Result<std::unique_ptr<Server>> Server::New(Backend* backend, LogFunc log) {
  ServerOptions o;
  o.backend = backend;
  o.log = std::move(log);
  return New(std::move(o));
}

Result<std::unique_ptr<Server>> Server::New(ServerOptions o) {
  if (!o.backend) return Error::New("the window has nothing to show");
  auto impl = std::make_unique<Impl>();
  impl->backend = o.backend;
  impl->log = std::move(o.log);
  impl->clock = o.clock ? o.clock : &SystemClock();
  impl->random = o.random ? std::move(o.random) : RandomFunc(RandomBytes);
  // The random source is tried once here, so that a server which could
  // never open a page does not start.
  PELLIX_RETURN_IF_ERROR(impl->randomURLSafe(32).error());

  Impl* s = impl.get();
  s->srv = std::make_unique<httpd::Server>(httpd::Options{
      .handler = [s](const httpd::Request& req, httpd::Response& res) { s->wrap(req, res); },
      // Answers the server writes by itself (a malformed or oversized
      // request) get plain text and the same protective headers.
      .error_page =
          [](httpd::Response& res) {
            securityHeaders(res);
            plain(res, res.status, "Bad request.");
          },
      .header_timeout = std::chrono::seconds(5),
      .request_timeout = std::chrono::seconds(15),
      .write_timeout = std::chrono::seconds(30),
      .idle_timeout = std::chrono::seconds(60),
      .max_header_bytes = kMaxHeaderBytes,
      .max_body_bytes = kMaxBody,
      .workers = 8,
  });
  Result<int> port = s->srv->Listen("127.0.0.1", 0);
  if (!port.ok()) return Error::Wrap(port.error(), "the Pellix Files window could not start");
  s->addr = StrFormat("127.0.0.1:%d", *port);
  if (Error err = s->srv->Start(); !err.ok()) {
    return Error::Wrap(err, "the Pellix Files window could not start");
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Addr() const { return impl_->addr; }

std::string Server::URL(std::string_view section, std::function<void()> on_used) {
  return impl_->newURL(section, std::move(on_used));
}

Error Server::Close() { return impl_->close(); }

}  // namespace pellix::trayui
