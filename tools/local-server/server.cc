/*
 * Turns HTTP requests into calls on a Service and sends its results as JSON, pages or file
 * content, while injected faults may replace, delay or break an answer. Start loads the fault
 * rules, opens the service, sets the routes and binds before it runs the listener on a thread of
 * its own; Stop ends that thread. An API or download request is counted, then takes at most one
 * fault, which acts in applyFault or later in the handler. Handlers run on several workers at
 * once, so the request counts are kept under count_mu_.
 */
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "listener.h"
#include "names.h"

namespace pellix::localserver {

namespace {

// Writes compact JSON. The replace handler turns invalid UTF-8, say in a name a client sent, into
// a replacement character; the default one would throw.
std::string dumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A non-empty raw is sent as it stands and body is then ignored; both go out labelled as JSON.
void sendReply(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_header("Cache-Control", "no-store");
  res.set_content(r.raw.empty() ? dumpJson(r.body) : r.raw, "application/json");
}

// Lets handlers answer by themselves through sendReply, so these answers carry the same no-store
// header as the service's.
void sendEnvelope(httplib::Response& res, int status, Json body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  sendReply(res, r);
}

// The library gathers query and URL-encoded form fields in req.params, so an action may take its
// parameters from the query while a chunk fills the body.
Params paramsOf(const httplib::Request& req) {
  Params p;
  for (const auto& [k, v] : req.params) p.emplace(k, v);
  return p;
}

// Authorization comes first, but one without "Bearer " or with nothing after it falls through to
// X-Pellix-Token. The result is empty when neither header gives a token.
std::string bearerToken(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (HasPrefix(auth, "Bearer ")) {
    std::string t(TrimSpace(auth.substr(7)));
    if (!t.empty()) return t;
  }
  return std::string(TrimSpace(req.get_header_value("X-Pellix-Token")));
}

}  // namespace

namespace {

const char* kErrorPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
    "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body></html>\n";

// Both arguments go into the page as HTML, so a caller must escape plain text that holds < or &.
std::string htmlPage(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>\n";
}

}  // namespace

// faults_ is seeded from opts_, since o has been moved from by then; opts_ must therefore be
// declared before faults_ in the class.
Server::Server(ServerOptions o) : opts_(std::move(o)), faults_(opts_.fault_seed) {}

// Needed because destroying a thread that is still joinable ends the process.
Server::~Server() { Stop(); }

// port_ is the port actually bound, so the address is right only once Start has bound one.
std::string Server::url() const { return StrFormat("http://%s:%d", opts_.host.c_str(), port_); }

// Each error return comes before the thread is created, so a failed Start leaves nothing running.
Error Server::Start() {
  if (opts_.data_dir.empty()) return Error::New("a data folder is needed");
  // The token must not stay empty: handleAdmin would then accept a request that carries none.
  if (opts_.admin_token.empty()) {
    auto r = RandomString(24);
    if (!r.ok()) return Error::Wrap(r.error(), "could not make the admin token");
    opts_.admin_token = "adm_" + Base64URL(*r);
  }
  // Parsed before the service opens, so a bad rule fails without touching the data folder.
  PELLIX_RETURN_IF_ERROR(faults_.Add(opts_.faults));
  PELLIX_RETURN_IF_ERROR(service_.Open(opts_.data_dir, opts_.settings));

  // Short keep-alive: tests restart servers, and a kept connection is closed
  // only when it next waits for a request.
  ListenerLimits limits;
  limits.header = std::chrono::milliseconds(opts_.header_limit_ms);
  limits.idle = std::chrono::milliseconds(opts_.idle_limit_ms);
  limits.keep_alive = std::chrono::milliseconds(1000);
  limits.threads = opts_.threads;
  http_ = std::make_unique<Listener>(limits);
  http_->set_tcp_nodelay(true);
  // This is 71303168 bytes, 4 MiB above the largest chunk size the command line allows (67108864).
  // The library refuses a larger body before a handler sees it.
  http_->set_payload_max_length(size_t{68} << 20);
  if (opts_.log_requests) {
    http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::string action = req.has_param("action") ? req.get_param_value("action") : "";
      std::fprintf(stderr, "%s %s %s -> %d\n", req.method.c_str(), req.path.c_str(), action.c_str(),
                   res.status);
    });
  }

  http_->Post("/api", Listener::Served([this](const httplib::Request& q, httplib::Response& r) {
                handleApi(q, r);
              }));
  // Without this route a GET would get the library's 404 instead of a JSON answer.
  http_->Get("/api", Listener::Served([](const httplib::Request&, httplib::Response& r) {
               sendEnvelope(r, 405, {{"success", false}, {"message", "use POST"}});
             }));
  // The pattern must match the whole path. Both numbers go on to CheckLink as text, so long digit
  // strings cannot overflow here.
  http_->Get(R"(/dl/(\d+)/(\d+))",
             Listener::Served([this](const httplib::Request& q, httplib::Response& r) {
               handleDownload(q, r);
             }));
  http_->Post(R"(/admin/([a-z_]+))",
              Listener::Served(
                  [this](const httplib::Request& q, httplib::Response& r) { handleAdmin(q, r); }));
  http_->Get("/mobile/authorize",
             Listener::Served([this](const httplib::Request& q, httplib::Response& r) {
               Service::AuthorizeResult a = service_.Authorize(paramsOf(q));
               r.set_header("Cache-Control", "no-store");
               // A redirect wins over the status and page, which are used only without one.
               if (!a.redirect.empty()) {
                 r.set_redirect(a.redirect, 302);
                 return;
               }
               r.status = a.status;
               r.set_content(htmlPage("Pellix Files sign-in", a.page), "text/html; charset=utf-8");
             }));
  http_->Get("/desktop/latest.json",
             Listener::Served([this](const httplib::Request&, httplib::Response& r) {
               // Read on each request, so a changed setting shows in the next answer; the local
               // copy keeps the version test and the fields below in step.
               Settings s = service_.GetSettings();
               if (s.latest_version.empty()) {
                 r.status = 404;
                 r.set_content("{\"message\":\"no release\"}", "application/json");
                 return;
               }
               std::string base = service_.BaseURL();
               Json j = {{"version", s.latest_version},
                         {"released", "2026-01-01"},
                         {"notes", "Pellix Files " + s.latest_version + "."},
                         {"min_supported", s.min_supported},
                         {"url", base + "/download"},
                         {"downloads",
                          {{"windows-amd64",
                            {{"url", base + "/download/pellix-files-setup.exe"},
                             {"size", 0},
                             {"sha256", ""}}}}}};
               r.set_content(dumpJson(j), "application/json");
             }));
  http_->Get("/download", Listener::Served([](const httplib::Request&, httplib::Response& r) {
               r.set_content(htmlPage("Pellix Files", "This local server offers no installer."),
                             "text/html; charset=utf-8");
             }));
  http_->Get("/", Listener::Served([](const httplib::Request&, httplib::Response& r) {
               r.set_content(htmlPage("Pellix Files", "Local Pellix Files server."),
                             "text/html; charset=utf-8");
             }));

  // Both ways of binding report failure as -1, so one test below covers them. With port 0 the
  // system picks the port.
  port_ = opts_.port == 0 ? http_->bind_to_any_port(opts_.host)
                          : (http_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1);
  if (port_ <= 0) {
    return Error::New(StrFormat("could not listen on %s:%d", opts_.host.c_str(), opts_.port));
  }
  http_->WidenBacklog();
  // Done once the port is known and before the thread runs, so no request can see a base address
  // without it.
  service_.SetBaseURL(url());
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // The library ignores a stop() that comes before its loop runs, so Start
  // returns only once it does.
  for (int i = 0; i < 5000 && !http_->is_running(); i++) {
    // At most 5000 sleeps of 1 ms, so a loop that never comes up cannot hang Start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Error();
}

// May be called twice, as by main and then the destructor: after the first join the thread is no
// longer joinable. http_ is null when Start failed early or never ran. The stop must come first,
// or join would wait for a loop that nobody ends.
void Server::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

// True means res is final and the caller must return at once. False means the request goes on,
// because the fault was only a delay or acts later in the handler. A negative f.value selects the
// default of each kind that uses a value.
bool Server::applyFault(const FaultRule& f, const httplib::Request& req, httplib::Response& res) {
  switch (f.kind) {
    case FaultKind::kServerError: {
      // A value of 503 is sent as 503, while 404 or no value becomes 500, so the answer is always
      // a server error.
      int status = f.value >= 500 && f.value <= 599 ? static_cast<int>(f.value) : 500;
      sendEnvelope(res, status, {{"success", false}, {"message", "injected server error"}});
      return true;
    }
    case FaultKind::kHtml:
      // Unlike kServerError this takes any status from 100 to 599, so an HTML page can also arrive
      // with a 200.
      res.status = f.value >= 100 && f.value <= 599 ? static_cast<int>(f.value) : 502;
      res.set_content(kErrorPage, "text/html");
      return true;
    case FaultKind::kBusy:
      sendEnvelope(res, 429, {{"success", false},
                              {"message", "too many requests"},
                              {"retry_after", f.value >= 0 ? f.value : 1000}});
      return true;
    case FaultKind::kBusyHeader:
      // The hint goes into the standard header, which counts in seconds, and not into the body as
      // for kBusy.
      res.set_header("Retry-After", std::to_string(f.value >= 0 ? f.value : 1));
      sendEnvelope(res, 429, {{"success", false}, {"message", "too many requests"}});
      return true;
    case FaultKind::kWait:
      // Status and success flag look like a normal answer; only the wait field tells the client
      // that its action did not run.
      sendEnvelope(res, 200, {{"success", true},
                              {"wait", true},
                              {"message", "come back shortly"},
                              {"retry_after", f.value >= 0 ? f.value : 1000}});
      return true;
    case FaultKind::kQuota:
      sendEnvelope(res, 413, {{"success", false},
                              {"quota", true},
                              {"error", "quota"},
                              {"message", "your storage is full"}});
      return true;
    case FaultKind::kDrop:
      DropConnection();
      // The client never sees this status, as the connection closes without an answer.
      res.status = 500;
      return true;
    case FaultKind::kSlow:
      // Holds this worker for the whole delay, after which the request is served normally.
      std::this_thread::sleep_for(std::chrono::milliseconds(f.value >= 0 ? f.value : 2000));
      return false;
    case FaultKind::kBadJson:
      res.status = 200;
      res.set_content("this is not json", "text/plain");
      return true;
    case FaultKind::kRejectChunk:
      sendEnvelope(res, 400, {{"success", false},
                              {"error", "chunk_checksum"},
                              {"message", "the chunk does not match its checksum"}});
      return true;
    case FaultKind::kDropReused:
      // An action runs first and is then dropped; a download is dropped
      // before any answer.
      if (req.method != "GET") return false;
      DropConnection();
      res.status = 500;
      return true;
    default:
      return false;  // handled where the action runs
  }
}

namespace {

// What an action handler gets: the caller, the form, the body of a chunk and
// whether a fault asks for an already expired link.
struct ActionCall {
  // These refer to handleApi's locals and the request, so an action must not keep them after it
  // returns.
  const Caller& caller;
  const Params& params;
  const std::string& body;
  bool expired_link;
};

// A plain function pointer is enough because the lambdas in the table capture nothing, which also
// lets the table be constexpr.
struct ActionEntry {
  const char* name;
  Reply (*run)(Service& s, const ActionCall& a);
};

// The actions that need a signed-in caller.
constexpr ActionEntry kActions[] = {
    {"mobile_session", [](Service& s, const ActionCall& a) { return s.Session(a.caller); }},
    {"mobile_logout", [](Service& s, const ActionCall& a) { return s.Logout(a.caller); }},
    {"storage_info", [](Service& s, const ActionCall& a) { return s.StorageInfo(a.caller); }},
    {"sync_tree", [](Service& s, const ActionCall& a) { return s.SyncTree(a.caller, a.params); }},
    {"create_folder",
     [](Service& s, const ActionCall& a) { return s.CreateFolder(a.caller, a.params); }},
    {"rename", [](Service& s, const ActionCall& a) { return s.Rename(a.caller, a.params); }},
    {"paste", [](Service& s, const ActionCall& a) { return s.Paste(a.caller, a.params); }},
    {"sync_delete",
     [](Service& s, const ActionCall& a) { return s.SyncDelete(a.caller, a.params); }},
    {"sync_trash_free",
     [](Service& s, const ActionCall& a) { return s.SyncTrashFree(a.caller, a.params); }},
    {"upload_init",
     [](Service& s, const ActionCall& a) { return s.UploadInit(a.caller, a.params); }},
    {"upload_chunk",
     [](Service& s, const ActionCall& a) { return s.UploadChunk(a.caller, a.params, a.body); }},
    {"upload_complete",
     [](Service& s, const ActionCall& a) { return s.UploadComplete(a.caller, a.params); }},
    {"upload_abort",
     [](Service& s, const ActionCall& a) { return s.UploadAbort(a.caller, a.params); }},
    {"sync_put_empty",
     [](Service& s, const ActionCall& a) { return s.PutEmpty(a.caller, a.params); }},
    {"mobile_signed_url",
     [](Service& s, const ActionCall& a) {
       return s.SignedURL(a.caller, a.params, a.expired_link);
     }},
};

// An exact, case-sensitive match. The pointer goes into a static table and stays valid; null means
// the name is unknown or empty.
const ActionEntry* findAction(std::string_view name) {
  for (const ActionEntry& e : kActions) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

}  // namespace

// Called before any fault is taken, so requests that a fault answers or drops are counted too, as
// are unknown actions under the name sent.
void Server::countRequest(const std::string& what) {
  MutexLock l(count_mu_);
  requests_[what]++;
}

Json Server::requestCounts() {
  MutexLock l(count_mu_);
  // Starting from an object makes an empty count print as {} rather than null.
  Json out = Json::object();
  for (const auto& [k, v] : requests_) out[k] = v;
  return out;
}

// Two actions need no sign-in; the others are looked up in kActions and run only once the caller
// is authenticated.
void Server::handleApi(const httplib::Request& req, httplib::Response& res) {
  std::string action = req.has_param("action") ? req.get_param_value("action") : "";
  countRequest(action);
  // Tells Take which kinds can act on this request. Truncation and ignored ranges concern only
  // downloads; others fit only certain actions, or a connection used before.
  auto applies = [&](FaultKind k) {
    switch (k) {
      case FaultKind::kTruncate:
      case FaultKind::kNoRange:
        return false;
      case FaultKind::kExpired:
        return action == "mobile_signed_url";
      case FaultKind::kGone:
        return action == "upload_chunk" || action == "upload_complete";
      case FaultKind::kRejectChunk:
        return action == "upload_chunk";
      case FaultKind::kDropReused:
        return OnReusedConnection();
      default:
        return true;
    }
  };
  std::optional<FaultRule> fault = faults_.Take(action, applies);
  // Returning here means the action never ran, so the service's data is unchanged.
  if (fault && applyFault(*fault, req, res)) return;
  // kSlow stands for no fault from here on: it has already done its work in applyFault, and none
  // of the tests below look for it.
  FaultKind fk = fault ? fault->kind : FaultKind::kSlow;
  // Both let the action finish and then withhold its answer, so the client cannot tell whether its
  // change was made. kDropReused gets this far because this route takes only POST.
  bool drop_after = fk == FaultKind::kDropAfter || fk == FaultKind::kDropReused;

  Params p = paramsOf(req);
  Reply r;
  if (action == "app_config") {
    r = service_.AppConfig();
  } else if (action == "mobile_token") {
    r = service_.MobileToken(p);
  } else if (const ActionEntry* entry = findAction(action); entry == nullptr) {
    // Decided before authentication, so an unknown action gets 400 even without a token.
    r = Reply::Fail(400, "unknown_action", "unknown action: " + action);
  } else {
    Caller c;
    std::string token = bearerToken(req);
    // A reply here is the refusal to send; without one, c holds the caller for the action.
    if (auto bad = service_.Authenticate(token, req.get_header_value("X-Workspace-Id"), &c)) {
      // A repeated sign-out (its first answer lost) is still a success.
      if (action == "mobile_logout" && !token.empty() && service_.TokenWasRevoked(token)) {
        r = Reply::Ok();
      } else {
        r = *bad;
      }
    } else {
      // Faults that change data act only for a caller who may change it.
      if (fk == FaultKind::kGone) service_.DropUploadSession(c, p);
      r = entry->run(service_, ActionCall{c, p, req.body, fk == FaultKind::kExpired});
    }
  }
  if (drop_after) {
    DropConnection();
    res.status = 500;
    return;
  }
  sendReply(res, r);
}

// Needs no bearer token: the two numbers in the path and the v, exp and sig parameters are checked
// together by CheckLink. Then the range is worked out and the file streamed from disk.
void Server::handleDownload(const httplib::Request& req, httplib::Response& res) {
  countRequest("download");
  auto applies = [](FaultKind k) {
    switch (k) {
      case FaultKind::kWait:
      case FaultKind::kQuota:
      case FaultKind::kBadJson:
      case FaultKind::kGone:
      case FaultKind::kRejectChunk:
      case FaultKind::kDropAfter:
        return false;
      case FaultKind::kDropReused:
        return OnReusedConnection();
      default:
        return true;
    }
  };
  std::optional<FaultRule> fault = faults_.Take("download", applies);
  if (fault && applyFault(*fault, req, res)) return;
  FaultKind fk = fault ? fault->kind : FaultKind::kSlow;

  // Ranges are answered here, not by the HTTP library, so that faults can
  // ignore them and a start past the end gets its own answer.
  auto ranges = req.ranges;
  // The copy above must come first, since this empties the request's own list. If the ranges
  // stayed, the library would apply them again to the part chosen here.
  const_cast<httplib::Request&>(req).ranges.clear();

  Blob blob;
  Service::LinkCheck lc = service_.CheckLink(
      req.matches[1].str(), req.matches[2].str(), req.get_param_value("v"),
      req.get_param_value("exp"), req.get_param_value("sig"), &blob);
  // Only a valid link is turned into an expired one; a bad or gone link keeps its own answer.
  if (fk == FaultKind::kExpired && lc == Service::LinkCheck::kOk) lc = Service::LinkCheck::kExpired;
  switch (lc) {
    case Service::LinkCheck::kBad:
      sendEnvelope(res, 403, {{"success", false},
                              {"error", "invalid_signature"},
                              {"message", "the link is not valid"}});
      return;
    case Service::LinkCheck::kExpired:
      sendEnvelope(res, 401, {{"success", false},
                              {"error", "link_expired"},
                              {"message", "the link has expired"}});
      return;
    case Service::LinkCheck::kGone:
      sendEnvelope(res, 404, {{"success", false},
                              {"error", "not_found"},
                              {"message", "the file is no longer here"}});
      return;
    case Service::LinkCheck::kOk:
      break;
  }
  // end is inclusive, so an empty file gives end -1 and length 0.
  int64_t start = 0, end = blob.size - 1;
  bool partial = false;
  // Only the first range is served. The library marks an absent side with -1: "bytes=-100" arrives
  // as (-1, 100) and "bytes=500-" as (500, -1).
  if (!ranges.empty() && fk != FaultKind::kNoRange) {
    int64_t a = ranges[0].first, b = ranges[0].second;
    if (a < 0 && b >= 0) {  // a suffix range: the last b bytes
      // For 1000 bytes, the last 100 give 900 to 999. A suffix longer than the file is held at 0
      // and yields all of it.
      a = std::max<int64_t>(0, blob.size - b);
      b = blob.size - 1;
    }
    // For an empty file this refuses any range, as even a start of 0 is not below its size.
    if (a >= blob.size) {
      res.status = 416;
      // The star form names no range but tells the client the real size, so it can correct its
      // request.
      res.set_header("Content-Range", "bytes */" + std::to_string(blob.size));
      res.set_content(dumpJson({{"success", false},
                                {"error", "bad_range"},
                                {"message", "the range lies past the end of the file"}}),
                      "application/json");
      return;
    }
    start = a;
    // An open end, or one past the file, keeps the last byte: 900 to 5000 of 1000 bytes becomes
    // 900 to 999.
    if (b >= 0 && b < blob.size) end = b;
    partial = true;
  }
  int64_t length = end - start + 1;
  if (length < 0) length = 0;
  int fd = ::open(blob.path.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty file may fail to open, because nothing will be read from it.
  if (fd < 0 && blob.size > 0) {
    sendEnvelope(res, 500, {{"success", false}, {"message", "the content is missing"}});
    return;
  }
  // The content provider runs after this function returns, so it shares ownership of the
  // descriptor; the last owner closes it. The deleter allows for the -1 of an empty file.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  res.status = partial ? 206 : 200;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Cache-Control", "no-store");
  if (partial) {
    res.set_header("Content-Range", StrFormat("bytes %lld-%lld/%lld", static_cast<long long>(start),
                                              static_cast<long long>(end),
                                              static_cast<long long>(blob.size)));
  }
  int64_t cut = -1;
  // Counted from the start of the answer, not of the file. Without a value half the length is
  // sent: 500 of 1000 bytes.
  if (fk == FaultKind::kTruncate) cut = fault->value >= 0 ? fault->value : length / 2;
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [file, start, cut](size_t offset, size_t len, httplib::DataSink& sink) {
        // The headers have already promised the full length, so giving up here leaves the client
        // with a body that ends too soon.
        if (cut >= 0 && static_cast<int64_t>(offset) >= cut) return false;
        // Each call sends at most 262144 bytes, which bounds the buffer. With a cut at 300000, a
        // long answer sends 262144, then 37856, and the third call stops it.
        size_t n = std::min<size_t>(len, 256 << 10);
        if (cut >= 0) n = std::min<size_t>(n, static_cast<size_t>(cut) - offset);
        std::string buf(n, '\0');
        // offset counts within the answer, so start is added to reach the place in the file. pread
        // uses this position and not a shared one.
        ssize_t got = ::pread(*file, buf.data(), n, static_cast<off_t>(start + offset));
        // Zero means the file is shorter than its recorded size; stopping avoids being called for
        // the same offset forever.
        if (got <= 0) return false;
        // A short read is fine, as the library calls again from the offset reached.
        return sink.write(buf.data(), static_cast<size_t>(got));
      });
}

void Server::handleAdmin(const httplib::Request& req, httplib::Response& res) {
  std::string token = req.get_header_value("X-Admin-Token");
  // The admin token is thus also accepted wherever a user's token would be.
  if (token.empty()) token = bearerToken(req);
  if (!ConstantTimeEqual(token, opts_.admin_token)) {
    sendEnvelope(res, 401, {{"success", false}, {"message", "admin token required"}});
    return;
  }
  std::string op = req.matches[1].str();
  // An empty body counts as {}. With exceptions off, malformed JSON gives a discarded value, which
  // the next test refuses along with arrays and plain values, on which body.value would throw.
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    sendEnvelope(res, 400, {{"success", false}, {"message", "the body must be a JSON object"}});
    return;
  }
  if (op == "faults") {
    // Clearing, seeding and adding run in this order, so one request can replace all rules and
    // start them from a known seed.
    if (body.value("clear", false)) faults_.Clear();
    // A negative, fractional or non-numeric seed is passed over without an error.
    if (body.contains("seed") && body["seed"].is_number_unsigned()) {
      faults_.Seed(body["seed"].get<uint64_t>());
    }
    if (body.contains("add") && body["add"].is_string()) {
      // A refused rule gives 400, but a clear or seed from the same body has already taken effect.
      if (Error e = faults_.Add(body["add"].get<std::string>()); !e.ok()) {
        sendEnvelope(res, 400, {{"success", false}, {"message", e.Text()}});
        return;
      }
    }
    sendEnvelope(res, 200, {{"success", true}, {"faults", faults_.List()}});
    return;
  }
  if (op == "requests") {
    sendEnvelope(res, 200, {{"success", true}, {"requests", requestCounts()}});
    return;
  }
  if (op == "info") {
    sendEnvelope(res, 200, {{"success", true}, {"url", url()}, {"data", opts_.data_dir}});
    return;
  }
  if (op == "reset") {
    // Rules from the command line go too, as they are not added again. There is no return in this
    // block: the reset goes on to service_.Admin for the service's own part.
    faults_.Clear();
    {
      // The inner block frees the lock before the service is called.
      MutexLock l(count_mu_);
      requests_.clear();
    }
    // Back to the settings the server was started with.
    service_.SetSettings(opts_.settings);
  }
  // Handles every operation not answered above; whether a name is known is for the service to
  // decide.
  sendReply(res, service_.Admin(op, body));
}

}  // namespace pellix::localserver
