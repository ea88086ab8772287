/*
 * Sends the client's actions to the server and turns each answer into a value or a Failure. Form
 * actions go through call(), which repeats callOnce() under withRetries(); the request is built by
 * actionRequest(), sent by doRequest() and judged by interpret(). SyncTree replaces the buffered
 * read with a streaming one, and UploadChunk runs its own retry loop. Download talks to a signed
 * link instead, without token, envelope check or retries. Calls share the random source, guarded
 * by mu_, and a once flag that limits the sign-out callback to one run per client.
 */
#include "api/http_internal.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

#include "api/address.h"
#include "api/text.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/url.h"
#include "version/version.h"

namespace pellix::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Rounding first keeps the random part of a backoff from filling the log with digits: 1.2345678 s
// is formatted as 1235 ms.
std::string roundMs(nanoseconds d) {
  auto ms = std::chrono::round<milliseconds>(d);
  return FormatDuration(ms);
}

// The writer does the quoting and escaping, so an id may hold quotes or backslashes. An empty list
// gives "[]". The result is still plain JSON; encodeForm() escapes it for the form.
std::string jsonIDs(const std::vector<std::string>& ids) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  for (const std::string& id : ids) w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

// Kind unknown is neither transient nor fatal, and the message is set, so UserMessage() shows it
// as written.
Error clientCheck(const std::string& action, std::string message) {
  return ToError(MakeFailure(Kind::kUnknown, action, 0, std::move(message)));
}

}  // namespace

int64_t totalFromHeaders(const Headers& h, int64_t content_length, int64_t offset) {
  if (const std::string* cr = FindHeader(h, "Content-Range")) {
    size_t slash = cr->rfind('/');
    if (slash != std::string::npos) {
      std::string_view t = TrimSpace(std::string_view(*cr).substr(slash + 1));
      bool digits = !t.empty();
      int64_t v = 0;
      for (char c : t) {
        // The bound is tested before the multiplication, so v * 10 + 9 still fits in int64_t. A
        // longer number counts as unreadable and falls through to the length.
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (digits) return v;
    }
  }
  if (content_length >= 0) return offset + content_length;
  return -1;
}

// Serves both as a POST body and as the query string of UploadChunk. Keys and values are escaped
// separately, so an '&' or '=' inside a value cannot split a pair. An empty form gives an empty
// string.
std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Maps status and envelope to a kind in two steps: the status picks one, then a vanished upload
// session may override it. The message is compared in lower case, while the Failure keeps the
// server's own spelling.
Failure classify(const std::string& action, int status, const Envelope& env) {
  Failure f;
  f.action = action;
  f.http = status;
  f.message = std::string(TrimSpace(env.message));
  f.server_code = env.error;
  if (env.retry_after > 0) f.retry_after = milliseconds(env.retry_after);
  std::string lower = AsciiLower(f.message);
  switch (status) {
    case 401: f.kind = Kind::kUnauthorized; break;
    case 403: f.kind = Kind::kForbidden; break;
    case 404: f.kind = Kind::kNotFound; break;
    case 413: f.kind = env.quota ? Kind::kQuota : Kind::kTooBig; break;
    case 429: f.kind = Kind::kBusy; break;
    case 400:
      // The error code is tested before the quota flag, so an answer carrying both is a checksum
      // failure, which UploadChunk can send again.
      if (env.error == "chunk_checksum") {
        f.kind = Kind::kChunkChecksum;
      } else if (env.quota) {
        f.kind = Kind::kQuota;
      } else if (lower.find("unknown action") != std::string::npos ||
                 lower.find("invalid action") != std::string::npos) {
        f.kind = Kind::kNotFound;
      } else {
        f.kind = Kind::kRejected;
      }
      break;
    // A 200 whose envelope does not report success also arrives here and becomes rejected, as does
    // a 409; a 503 becomes server.
    default: f.kind = status >= 500 ? Kind::kServer : Kind::kRejected; break;
  }
  // Limited to these two kinds so that a 401, a 403 or a full quota keeps its meaning even if the
  // text mentions the upload. A 400 saying "Upload expired" is first rejected, then upload_gone.
  if ((f.kind == Kind::kRejected || f.kind == Kind::kNotFound) &&
      (env.gone || lower.find("upload session not found") != std::string::npos ||
       lower.find("upload expired") != std::string::npos)) {
    f.kind = Kind::kUploadGone;
  }
  return f;
}

// Checks the options before building anything, so a failed call leaves no half-made client. The
// base is stored without trailing slashes because the callers append "/api" to it.
Result<std::unique_ptr<HTTP>> New(HTTPOptions o) {
  std::string base(TrimSpace(o.base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error::New("api: BaseURL is required");
  auto u = ParseURL(base);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    return Error::New("api: bad BaseURL " + Quote(o.base));
  }
  PELLIX_RETURN_IF_ERROR(checkBaseURL(*u));
  if (!o.client.transport) return Error::New("api: no transport");
  std::unique_ptr<HTTP> h(new HTTP());
  h->base_ = std::move(base);
  h->token_ = std::move(o.token);
  h->workspace_id_ = std::move(o.workspace_id);
  h->hc_ = std::move(o.client);
  if (!h->hc_.check_redirect) h->hc_.check_redirect = checkRedirect;
  // This counts repeats, not attempts: 0 means one try. Clamping negatives keeps max_retries_ + 1
  // at 1 or more, which the retry loops rely on.
  h->max_retries_ = o.max_retries < 0 ? 0 : o.max_retries;
  // The clock is held as a plain pointer, so one passed in must outlive the client.
  h->now_ = o.now ? o.now : &SystemClock();
  h->sleep_ = o.sleep ? std::move(o.sleep)
                      : SleepFunc([](const Context& ctx, nanoseconds d) { return ctx.SleepFor(d); });
  {
    // Nobody else sees h yet; the lock only lets the analysis check rnd_.
    MutexLock g(h->mu_);
    if (o.rnd) {
      h->rnd_ = std::move(o.rnd);
    } else {
      auto seed = static_cast<uint64_t>(h->now_->Now().time_since_epoch().count());
      // A lambda's call operator is const and could not advance a generator captured by value. The
      // shared pointer allows that, and copies of the callable continue one sequence.
      auto gen = std::make_shared<std::mt19937_64>(seed);
      h->rnd_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
    }
  }
  h->on_unauth_ = std::move(o.on_unauth);
  h->log_ = std::move(o.log);
  return h;
}

milliseconds HTTP::elapsedSince(Clock::TimePoint start) const {
  return std::chrono::round<milliseconds>(now_->Now() - start);
}

// Wait before repeat number k, counted from 1. A positive hint from the server is used as it is,
// without cap or random part. Otherwise the wait doubles from 1 s up to 60 s; half of it is fixed
// and up to half is random, so clients that failed together spread out. For k = 4 and r = 0.5:
// base 8 s, half 4 s, share 2 s, wait 6 s.
nanoseconds HTTP::backoff(int k, milliseconds hint) {
  if (hint.count() > 0) return hint;
  nanoseconds base = std::chrono::seconds(1);
  // Stopping at the cap keeps a large k from overflowing the duration. The doubling goes from 32 s
  // to 64 s, which the next line cuts to 60 s.
  for (int i = 1; i < k && base < std::chrono::seconds(60); i++) base *= 2;
  if (base > std::chrono::seconds(60)) base = std::chrono::seconds(60);
  nanoseconds half = base / 2;
  double r;
  {
    // Concurrent calls share the generator, so the draw needs the lock; the arithmetic after it
    // does not.
    MutexLock g(mu_);
    r = rnd_();
  }
  // Written as a negated range test so that NaN also becomes 0, since every comparison with NaN is
  // false.
  if (!(r >= 0.0 && r < 1.0)) r = 0.0;
  auto share = nanoseconds(static_cast<int64_t>(r * static_cast<double>(half.count())));
  return half + share;
}

// Runs once per attempt, because the retry loops rebuild the request, so a token changed during a
// backoff is picked up by the next try.
Error HTTP::authorize(const std::string& action, Request& req) const {
  SetHeader(req.headers, "User-Agent", version::UserAgent());
  SetHeader(req.headers, "Accept", "application/json");
  if (!workspace_id_.empty()) SetHeader(req.headers, "X-Workspace-Id", workspace_id_);
  if (token_) {
    auto tok = token_->Token();
    if (!tok.ok()) {
      // This failure never reaches interpret(), so an unreadable token does not run the sign-out
      // callback. Unauthorized is not transient either, which ends the retries.
      return ToError(MakeFailure(Kind::kUnauthorized, action, 0,
                                 "Could not read the saved sign-in. Sign in again.", tok.error()));
    }
    // An empty token is not an error: the request goes out without credentials and the server
    // decides.
    if (!tok->empty()) {
      SetHeader(req.headers, "Authorization", "Bearer " + *tok);
      SetHeader(req.headers, "X-Pellix-Token", *tok);
    }
  }
  return Error();
}

// Judges an answer in a fixed order: no envelope, success but wait, success, failure. A null
// decode means that a successful envelope is all the action needs.
Error HTTP::interpret(const std::string& action, int status, const Headers& headers,
                      const std::optional<Envelope>& env, std::string_view body_text,
                      const std::function<Error()>& decode) {
  // Without an envelope the status alone decides: an HTML page with 502 is server, one with 404 or
  // 401 is bad_response. Such a 401 therefore does not sign the user out.
  if (!env) {
    return ToError(MakeFailure(status < 500 ? Kind::kBadResponse : Kind::kServer, action, status,
                               snippet(body_text)));
  }
  // Must come before the plain success test, or a "wait" answer would be decoded as the finished
  // result. Without a delay from the server the next try waits 2000 ms.
  if (status == 200 && env->success && env->wait) {
    Failure f = MakeFailure(Kind::kBusy, action, 200, env->message);
    f.retry_after = env->retry_after > 0 ? milliseconds(env->retry_after) : milliseconds(2000);
    return ToError(std::move(f));
  }
  if (status == 200 && env->success) {
    if (decode) {
      // A decode error becomes bad_response, which is transient, so an action with retries asks
      // the server again.
      if (Error e = decode(); !e.ok()) {
        return ToError(MakeFailure(Kind::kBadResponse, action, status,
                                   "the server's answer could not be understood", e));
      }
    }
    return Error();
  }
  Failure f = classify(action, status, *env);
  // The envelope's delay wins, then the Retry-After header, then 30 s. The header may hold a date
  // instead of seconds, so the parser is given the current time.
  if (f.kind == Kind::kBusy && f.retry_after.count() <= 0) {
    if (const std::string* ra = FindHeader(headers, "Retry-After")) {
      auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                          now_->Now().time_since_epoch()).count();
      f.retry_after = parseRetryAfter(*ra, now_unix);
    }
    if (f.retry_after.count() <= 0) f.retry_after = milliseconds(30000);
  }
  if (f.kind == Kind::kUnauthorized && on_unauth_) {
    // Several calls may meet a 401 at once; the flag lets one of them run the callback. It runs on
    // the calling thread, before the error is returned.
    std::call_once(once_, [this] { on_unauth_(); });
  }
  return ToError(std::move(f));
}

Error HTTP::transportFailure(const Context& ctx, const std::string& action,
                             Clock::TimePoint start, const Error& err) const {
  // With a finished context its own error becomes the cause, so a check for cancellation finds it
  // instead of whatever the transport reported. Nothing is logged in this case.
  if (ctx.Done()) return ToError(MakeFailure(Kind::kNetwork, action, 0, "", ctx.Err()));
  logLine(StrFormat("%s: transport error after %s: %s", action.c_str(),
                    FormatDuration(elapsedSince(start)).c_str(), redactErr(err).c_str()));
  return ToError(MakeFailure(Kind::kNetwork, action, 0, "", err));
}

// The status is kept because the answer had begun, which tells this failure apart from a transport
// failure with http 0.
Error HTTP::readFailure(const Context& ctx, const std::string& action, int status,
                        const Error& err) const {
  logLine(StrFormat("%s: body read error: %s", action.c_str(), redactErr(err).c_str()));
  return ToError(MakeFailure(Kind::kNetwork, action, status, "", ctx.Done() ? ctx.Err() : err));
}

Error HTTP::tooBigFailure(const std::string& action, int status, uint64_t limit) const {
  logLine(StrFormat("%s: the answer was longer than %llu bytes and was thrown away",
                    action.c_str(), static_cast<unsigned long long>(limit)));
  // The kind is transient, so an action with retries will ask again even though the size may not
  // change.
  return ToError(MakeFailure(Kind::kBadResponse, action, status,
                             "the server's answer was too large to read"));
}

// One exchange without retries: send, read the whole body up to the limit, parse, judge. Read
// errors and oversized bodies are reported before parsing, so a cut-off text is never taken for
// bad JSON.
Error HTTP::doRequest(const Context& ctx, const std::string& action, Request& req,
                      const ResultFunc& result) {
  Clock::TimePoint start = now_->Now();
  auto resp = hc_.Do(ctx, req);
  if (!resp.ok()) return transportFailure(ctx, action, start, resp.error());
  bool too_big = false;
  auto body = ReadAll(*resp->body, kMaxAnswerBytes, &too_big);
  resp->body.reset();
  if (!body.ok()) return readFailure(ctx, action, resp->status, body.error());
  if (too_big) return tooBigFailure(action, resp->status, kMaxAnswerBytes);
  logLine(StrFormat("%s -> %d (%llu bytes, %s)", action.c_str(), resp->status,
                    static_cast<unsigned long long>(body->size()),
                    FormatDuration(elapsedSince(start)).c_str()));
  JsonDoc doc;
  doc.Parse<kFlexParseFlags>(body->data(), body->size());
  std::optional<Envelope> env;
  // A text that does not parse leaves env empty, and interpret() then judges by status alone.
  if (!doc.HasParseError()) env = decodeEnvelope(doc);
  std::function<Error()> decode;
  // Captures doc, body and result by reference. This holds because interpret() calls decode before
  // it returns and does not keep it.
  if (result) decode = [&] { return result(doc, *body); };
  return interpret(action, resp->status, resp->headers, env, *body, decode);
}

// The counterpart of doRequest() for the tree: it decodes while reading, so the whole answer need
// not be held as text. The same checks follow in the same order, with a larger share of the facts
// coming from the decoder's own record.
Error HTTP::doTree(const Context& ctx, Request& req, Tree* out) {
  const std::string action = "sync_tree";
  Clock::TimePoint start = now_->Now();
  auto resp = hc_.Do(ctx, req);
  if (!resp.ok()) return transportFailure(ctx, action, start, resp.error());
  TreeAnswer a = DecodeTreeStream(*resp->body, kMaxTreeAnswerBytes);
  resp->body.reset();
  if (!a.read_err.ok()) return readFailure(ctx, action, resp->status, a.read_err);
  if (a.too_big) return tooBigFailure(action, resp->status, kMaxTreeAnswerBytes);
  logLine(StrFormat("%s -> %d (%llu bytes, %s)", action.c_str(), resp->status,
                    static_cast<unsigned long long>(a.bytes),
                    FormatDuration(elapsedSince(start)).c_str()));
  std::optional<Envelope> env;
  if (a.is_object) env = a.envelope;
  // The tree is already decoded here, but it reaches *out only after the envelope was accepted and
  // the decoder reported no error.
  return interpret(action, resp->status, resp->headers, env, a.head, [&] {
    if (!a.result_err.ok()) return a.result_err;
    *out = std::move(a.tree);
    return Error();
  });
}

// Builds a signed-in POST. The error of authorize() is returned before anything is sent.
Result<Request> HTTP::actionRequest(const std::string& action, std::string_view body,
                                    std::string url, std::string content_type) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.action_call = true;
  req.body = body;
  SetHeader(req.headers, "Content-Type", std::move(content_type));
  PELLIX_RETURN_IF_ERROR(authorize(action, req));
  return req;
}

Error HTTP::callOnce(const Context& ctx, const std::string& action, const Form& form,
                     const ResultFunc& result) {
  // Works on a copy because the caller's form is const and serves every attempt. The action name
  // is written last and replaces an "action" entry already in the form.
  Form f = form;
  f["action"] = action;
  std::string body = encodeForm(f);
  PELLIX_ASSIGN_OR_RETURN(Request req, actionRequest(action, body, base_ + "/api",
                                                     "application/x-www-form-urlencoded"));
  return doRequest(ctx, action, req, result);
}

// Calls once up to attempts times, waiting between tries. The count includes the first try, so 3
// means at most two waits, and it must be at least 1: with 0 nothing would run and the ok initial
// value would be returned.
Error HTTP::withRetries(const Context& ctx, const std::string& action, int attempts,
                        const std::function<Error()>& once) {
  Error last;
  for (int k = 0; k < attempts; k++) {
    if (k > 0) {
      const Failure* prev = AsFailure(last);
      // A busy answer with retry_after of 5000 ms sets the wait to exactly 5 s; without a hint the
      // doubling backoff applies.
      nanoseconds wait = backoff(k, prev ? prev->retry_after : milliseconds(0));
      // ToString() returns a view, which promises no terminating zero, hence the copy. The
      // temporary string lives until the whole statement ends, so its pointer is valid during
      // formatting.
      logLine(StrFormat("retry %s in %s (%s)", action.c_str(), roundMs(wait).c_str(),
                        prev ? std::string(ToString(prev->kind)).c_str() : "unknown"));
      // A broken wait ends the loop with a network failure whose cause is the context's error when
      // the context is done, so cancellation stays visible.
      if (Error e = sleep_(ctx, wait); !e.ok()) {
        return ToError(MakeFailure(Kind::kNetwork, action, 0, "", ctx.Done() ? ctx.Err() : e));
      }
    }
    last = once();
    if (last.ok()) return last;
    const Failure* f = AsFailure(last);
    // An error without a Failure is not repeated, since nothing says that another try could help.
    if (f == nullptr || !f->Transient()) return last;
  }
  return last;
}

Error HTTP::call(const Context& ctx, const std::string& action, const Form& form, bool retry,
                 const ResultFunc& result) {
  // A lost answer does not prove that the server did nothing. Callers pass retry = false where a
  // repeat could take effect twice.
  return withRetries(ctx, action, retry ? max_retries_ + 1 : 1,
                     [&] { return callOnce(ctx, action, form, result); });
}

// ---------------------------------------------------------------------------
// Tree and item actions.

Result<Tree> HTTP::SyncTree(const Context& ctx, const std::string& known) {
  // The body is encoded once and reused by each attempt, while the request and its token are made
  // anew inside the loop.
  Form form;
  if (!known.empty()) form["known"] = known;
  form["action"] = "sync_tree";
  std::string body = encodeForm(form);
  const std::string action = "sync_tree";
  Tree tree;
  PELLIX_RETURN_IF_ERROR(withRetries(ctx, action, max_retries_ + 1, [&] {
    PELLIX_ASSIGN_OR_RETURN(Request req, actionRequest(action, body, base_ + "/api",
                                                       "application/x-www-form-urlencoded"));
    return doTree(ctx, req, &tree);
  }));
  return tree;
}

// Makes one attempt, because a repeat after a lost answer could create a second folder. An empty
// parent_id is left out of the form instead of being sent as an empty value.
Result<std::string> HTTP::CreateFolder(const Context& ctx, const std::string& name,
                                       const std::string& parent_id) {
  Form form{{"name", name}};
  if (!parent_id.empty()) form["parent_id"] = parent_id;
  std::string id;
  PELLIX_RETURN_IF_ERROR(call(ctx, "create_folder", form, false,
                              [&](const JsonValue& obj, std::string_view) {
                                id = flexText(member(obj, "id"));
                                return Error();
                              }));
  // Success without an id is an error here, as the caller would have nothing to refer to the new
  // folder by.
  if (id.empty()) return clientCheck("create_folder", "the server did not return a folder id");
  return id;
}

Error HTTP::Rename(const Context& ctx, const std::string& id, const std::string& name) {
  return call(ctx, "rename", Form{{"id", id}, {"name", name}}, true, nullptr);
}

// Sent as the "paste" action with operation "move". The ids travel as one JSON list in a single
// form field.
Error HTTP::Move(const Context& ctx, const std::vector<std::string>& ids,
                 const std::string& parent_id) {
  Form form{{"operation", "move"}, {"ids", jsonIDs(ids)}};
  if (!parent_id.empty()) form["parent_id"] = parent_id;
  return call(ctx, "paste", form, true, nullptr);
}

Result<DeleteResult> HTTP::SyncDelete(const Context& ctx, const std::vector<std::string>& ids) {
  DeleteResult out;
  // An empty list is answered locally with an empty result, without a request. Exactly 500 ids are
  // accepted; splitting longer lists is the caller's job.
  if (ids.empty()) return out;
  if (ids.size() > 500) return clientCheck("sync_delete", "too many ids in one call");
  PELLIX_RETURN_IF_ERROR(call(ctx, "sync_delete", Form{{"ids", jsonIDs(ids)}}, true,
                              [&](const JsonValue& obj, std::string_view) {
                                auto list = [&](const char* key, std::vector<std::string>& v) {
                                  const JsonValue* a = member(obj, key);
                                  // A list that is absent or null counts as empty. Another type is
                                  // an error, which interpret() reports as bad_response.
                                  if (a == nullptr || a->IsNull()) return Error();
                                  if (!a->IsArray()) {
                                    return Error::New(StrFormat("sync_delete %s is not a list", key));
                                  }
                                  for (const auto& e : a->GetArray()) {
                                    std::string t = flexText(&e);
                                    // Entries that yield no text are dropped, so the result holds
                                    // no empty ids.
                                    if (!t.empty()) v.push_back(std::move(t));
                                  }
                                  return Error();
                                };
                                PELLIX_RETURN_IF_ERROR(list("deleted", out.deleted));
                                return list("missing", out.missing);
                              }));
  return out;
}

// Makes one attempt: the form names an amount, and a repeat after a lost answer would ask for that
// amount again.
Result<int64_t> HTTP::SyncTrashFree(const Context& ctx, int64_t bytes) {
  int64_t freed = 0;
  PELLIX_RETURN_IF_ERROR(call(ctx, "sync_trash_free",
                              Form{{"bytes", StrFormat("%lld", static_cast<long long>(bytes))}},
                              false, [&](const JsonValue& obj, std::string_view) {
                                freed = flexNumber(member(obj, "freed"));
                                return Error();
                              }));
  return freed;
}

// The type needs its api:: prefix because inside the class the plain name means this method. The
// decoder gets the raw text, not the parsed object.
Result<api::AppConfig> HTTP::AppConfig(const Context& ctx) {
  api::AppConfig cfg;
  PELLIX_RETURN_IF_ERROR(call(ctx, "app_config", {}, true,
                              [&](const JsonValue&, std::string_view raw) {
                                auto c = DecodeAppConfig(raw);
                                if (!c.ok()) return c.error();
                                cfg = std::move(*c);
                                return Error();
                              }));
  return cfg;
}

Result<api::Session> HTTP::Session(const Context& ctx) {
  api::Session s;
  PELLIX_RETURN_IF_ERROR(call(ctx, "mobile_session", {}, true,
                              [&](const JsonValue& obj, std::string_view) {
                                s = DecodeSession(obj);
                                return Error();
                              }));
  return s;
}

Result<api::StorageInfo> HTTP::StorageInfo(const Context& ctx) {
  api::StorageInfo si;
  PELLIX_RETURN_IF_ERROR(call(ctx, "storage_info", {}, true,
                              [&](const JsonValue& obj, std::string_view) {
                                si = DecodeStorageInfo(obj);
                                return Error();
                              }));
  return si;
}

// A 401 goes through interpret() like any other, so logging out can also run the sign-out callback
// if it has not run yet.
Error HTTP::Logout(const Context& ctx) { return call(ctx, "mobile_logout", {}, true, nullptr); }

// ---------------------------------------------------------------------------
// Uploads.

Error checkUploadSession(const UploadSession& s, int64_t size) {
  // Chunks from 64 KiB to 64 MiB, both ends included, are accepted. The check must come before the
  // division below, which a size of 0 would break.
  if (s.chunk_size < 65536 || s.chunk_size > 67108864) {
    return clientCheck("upload_init", "the server asked for an unusable chunk size");
  }
  // Divides rounding up, without adding chunk_size to size, which could overflow. For size 200000
  // and chunks of 65536: 199999 / 65536 = 3, plus 1 gives 4. An empty file counts as one chunk.
  int64_t n = size < 1 ? 1 : (size - 1) / s.chunk_size + 1;
  if (s.total_chunks < 0 || s.total_chunks > n ||
      static_cast<int64_t>(s.missing_chunks.size()) > n) {
    return clientCheck("upload_init", "the server asked for more chunks than the file has");
  }
  for (int64_t i : s.missing_chunks) {
    // Indexes start at 0, so with 4 chunks 3 is the last valid one; 4 would point past the end of
    // the file.
    if (i < 0 || i >= n) {
      return clientCheck("upload_init", "the server asked for a chunk this file does not have");
    }
  }
  return Error();
}

// Optional fields are sent only when set, so the server sees a missing field and not an empty or
// zero one. An mtime_ms of 0 or below counts as not set.
Result<UploadSession> HTTP::UploadInit(const Context& ctx, const UploadInitReq& r) {
  Form form{{"name", r.name}, {"size", StrFormat("%lld", static_cast<long long>(r.size))}};
  if (!r.parent_id.empty()) form["parent_id"] = r.parent_id;
  if (r.sync) form["sync"] = "1";
  if (r.mtime_ms > 0) form["mtime_ms"] = StrFormat("%lld", static_cast<long long>(r.mtime_ms));
  if (!r.sha256.empty()) form["sha256"] = r.sha256;
  if (!r.replace_id.empty()) form["replace_id"] = r.replace_id;
  UploadSession s;
  PELLIX_RETURN_IF_ERROR(call(ctx, "upload_init", form, true,
                              [&](const JsonValue& obj, std::string_view) {
                                auto d = DecodeUploadSession(obj);
                                if (!d.ok()) return d.error();
                                s = std::move(*d);
                                return Error();
                              }));
  // These checks run after the retry loop, so a successful answer with unusable contents is
  // returned as an error at once and not asked for again.
  if (s.key.empty()) return clientCheck("upload_init", "the server did not return an upload key");
  PELLIX_RETURN_IF_ERROR(checkUploadSession(s, r.size));
  return s;
}

// Has its own loop because a checksum mismatch earns a repeat here although its kind is not
// transient. The parameters go into the query string, since the body is the raw chunk.
Error HTTP::UploadChunk(const Context& ctx, const std::string& key, int64_t index,
                        std::string_view data, const std::string& sha256) {
  const std::string action = "upload_chunk";
  Form q{{"action", action}, {"upload_key", key},
         {"index", StrFormat("%lld", static_cast<long long>(index))}};
  if (!sha256.empty()) q["sha256"] = sha256;
  const std::string url = base_ + "/api?" + encodeForm(q);
  int attempts = max_retries_ + 1;
  Error last;
  for (int k = 0; k < attempts; k++) {
    if (k > 0) {
      const Failure* prev = AsFailure(last);
      nanoseconds wait = backoff(k, prev ? prev->retry_after : milliseconds(0));
      if (Error e = sleep_(ctx, wait); !e.ok()) {
        return ToError(MakeFailure(Kind::kNetwork, action, 0, "", ctx.Done() ? ctx.Err() : e));
      }
    }
    auto req = actionRequest(action, data, url, "application/octet-stream");
    // A token that cannot be read takes the same path as a failed request, and its unauthorized
    // kind ends the loop below.
    last = req.ok() ? doRequest(ctx, action, *req, nullptr) : req.error();
    if (last.ok()) return last;
    const Failure* f = AsFailure(last);
    if (f == nullptr) return last;
    // A mismatch is repeated only after the very first attempt, in case the bytes were damaged on
    // the way. One at k = 1 or later is returned, even if the earlier tries failed for other
    // reasons.
    bool again = f->Transient() || (f->kind == Kind::kChunkChecksum && k == 0);
    if (!again) return last;
  }
  return last;
}

// Makes one attempt, so after a network failure the caller cannot tell whether the file was
// completed.
Result<UploadResult> HTTP::UploadComplete(const Context& ctx, const std::string& key,
                                          const std::string& sha256, int64_t mtime_ms) {
  Form form{{"upload_key", key}};
  if (!sha256.empty()) form["sha256"] = sha256;
  if (mtime_ms > 0) form["mtime_ms"] = StrFormat("%lld", static_cast<long long>(mtime_ms));
  UploadResult r;
  PELLIX_RETURN_IF_ERROR(call(ctx, "upload_complete", form, false,
                              [&](const JsonValue& obj, std::string_view) {
                                r = DecodeUploadResult(obj);
                                return Error();
                              }));
  if (r.file_id.empty()) return clientCheck("upload_complete", "the server did not return a file id");
  return r;
}

Error HTTP::UploadAbort(const Context& ctx, const std::string& key) {
  // A session that is already gone still comes back as an upload_gone error; a caller that accepts
  // this must test for that kind.
  return call(ctx, "upload_abort", Form{{"upload_key", key}}, true, nullptr);
}

// Creates the file in a single call, with no upload session or chunks, and makes one attempt. The
// form carries no size or checksum.
Result<UploadResult> HTTP::PutEmpty(const Context& ctx, const PutEmptyReq& req) {
  Form form{{"name", req.name}};
  if (!req.parent_id.empty()) form["parent_id"] = req.parent_id;
  if (req.mtime_ms > 0) form["mtime_ms"] = StrFormat("%lld", static_cast<long long>(req.mtime_ms));
  if (!req.replace_id.empty()) form["replace_id"] = req.replace_id;
  UploadResult r;
  PELLIX_RETURN_IF_ERROR(call(ctx, "sync_put_empty", form, false,
                              [&](const JsonValue& obj, std::string_view) {
                                r = DecodeUploadResult(obj);
                                return Error();
                              }));
  if (r.file_id.empty()) return clientCheck("sync_put_empty", "the server did not return a file id");
  return r;
}

// ---------------------------------------------------------------------------
// Downloads.

Result<std::string> HTTP::rewriteHost(const std::string& address) const {
  // Points the server's link at the configured address: scheme and host come from base_, path and
  // query from the link. This keeps downloads on the address the client was set up with.
  auto u = ParseURL(address);
  if (!u.ok()) return clientCheck("mobile_signed_url", "the server returned an unusable link");
  auto b = ParseURL(base_);
  if (!b.ok()) return clientCheck("mobile_signed_url", "the configured server address is unusable");
  u->scheme = b->scheme;
  u->host = b->host;
  u->opaque.clear();
  u->userinfo.clear();
  u->has_userinfo = false;
  std::string bp = b->path;
  while (!bp.empty() && bp.back() == '/') bp.pop_back();
  // Without the leading slash, joining base path "/files" and "get" would give "/filesget".
  if (!u->path.empty() && u->path[0] != '/') u->path = "/" + u->path;
  // The prefix test includes the slash, so whole path parts are compared. With base path "/files",
  // "/files/get" stays as it is, "/get" becomes "/files/get", and "/files2/get" becomes
  // "/files/files2/get".
  if (!bp.empty() && !HasPrefix(u->path, bp + "/")) u->path = bp + u->path;
  return u->String();
}

Result<std::string> HTTP::SignedURL(const Context& ctx, const std::string& id,
                                    int64_t ttl_seconds) {
  // A value out of range is replaced by 3600, not moved to the nearest limit: 0 and 90000 both
  // give 3600, while 86400 is kept.
  int64_t ttl = ttl_seconds >= 1 && ttl_seconds <= 86400 ? ttl_seconds : 3600;
  std::string url;
  PELLIX_RETURN_IF_ERROR(call(ctx, "mobile_signed_url",
                              Form{{"id", id}, {"kind", "download"},
                                   {"ttl", StrFormat("%lld", static_cast<long long>(ttl))}},
                              true, [&](const JsonValue& obj, std::string_view) {
                                url = flexText(member(obj, "url"));
                                return Error();
                              }));
  if (url.empty()) return clientCheck("mobile_signed_url", "the server did not return a link");
  return rewriteHost(url);
}

// Opens a stream from a signed link and hands the unread body to the caller. No token header is
// set, as the link itself carries the permission. There is one attempt; repeating or asking for a
// new link is left to the caller.
Result<DownloadStream> HTTP::Download(const Context& ctx, const std::string& address,
                                      int64_t offset) {
  const std::string action = "download";
  auto fail = [&](Kind kind, int status, std::string message, std::string code = "") {
    Failure f = MakeFailure(kind, action, status, std::move(message));
    f.server_code = std::move(code);
    return f;
  };
  if (auto u = ParseURL(address); !u.ok() || u->host.empty()) {
    Failure f = fail(Kind::kNetwork, 0, "");
    f.cause = u.ok() ? Error::New("the download address has no host") : u.error();
    return ToError(std::move(f));
  }
  Request req;
  req.method = "GET";
  req.url = address;
  SetHeader(req.headers, "User-Agent", version::UserAgent());
  // An offset of 500 sends "bytes=500-", meaning from byte 500 to the end. Zero or a negative
  // offset asks for the whole file.
  if (offset > 0) {
    SetHeader(req.headers, "Range", StrFormat("bytes=%lld-", static_cast<long long>(offset)));
  }
  auto resp = hc_.Do(ctx, req);
  if (!resp.ok()) {
    Failure f = fail(Kind::kNetwork, 0, "");
    f.cause = ctx.Done() ? ctx.Err() : resp.error();
    return ToError(std::move(f));
  }
  int s = resp->status;
  // A 200 to a resumed request carries the file from its start. Appending that to the part already
  // saved would corrupt it, so it is refused below as no_range.
  if ((s == 200 && offset <= 0) || s == 206) {
    DownloadStream out;
    out.total = totalFromHeaders(resp->headers, resp->content_length, offset > 0 ? offset : 0);
    out.body = std::move(resp->body);
    return out;
  }
  // Reads at most 4096 bytes of an error body, enough for a code or a snippet. A read error gives
  // an empty text, so the status still decides the kind.
  auto readSome = [&]() -> std::string {
    bool big = false;
    auto b = ReadAll(*resp->body, 4096, &big);
    return b.ok() ? *b : std::string();
  };
  Failure f;
  if (s == 200) {
    // Kind unknown is not transient, so this and the 416 case are told apart by their server_code:
    // no_range or bad_range.
    f = fail(Kind::kUnknown, 200, "the server does not support resuming this download", "no_range");
  } else if (s == 416) {
    f = fail(Kind::kUnknown, 416, "the download restarted because the file changed", "bad_range");
  } else if (s == 401 || s == 403) {
    // Here the refusal concerns the link, not the account. The kind is therefore
    // signature_expired, which is not fatal, and the sign-out callback is not run. The server's
    // own error code replaces the default when the body has one.
    std::string text = readSome();
    std::string code = "invalid_signature";
    JsonDoc doc;
    doc.Parse<kFlexParseFlags>(text.data(), text.size());
    if (!doc.HasParseError()) {
      if (auto env = decodeEnvelope(doc); env && !env->error.empty()) code = env->error;
    }
    f = fail(Kind::kSignatureExpired, s, "the download link expired", code);
  } else if (s == 404 || s == 410) {
    f = fail(Kind::kNotFound, s, "the file is no longer on Pellix Files");
  } else if (s == 429) {
    f = fail(Kind::kBusy, s, "");
    if (const std::string* ra = FindHeader(resp->headers, "Retry-After")) {
      auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                          now_->Now().time_since_epoch()).count();
      f.retry_after = parseRetryAfter(*ra, now_unix);
    }
    // Uses the same 30 s as interpret() when the header is absent or gives no positive delay.
    if (f.retry_after.count() <= 0) f.retry_after = milliseconds(30000);
  } else if (s < 500) {
    // Takes the remaining statuses below 500, including unexpected ones such as 204 or an
    // unfollowed redirect.
    f = fail(Kind::kBadResponse, s, snippet(readSome()));
  } else {
    f = fail(Kind::kServer, s, "");
  }
  // Comes after the branches because readSome() still reads from this body.
  resp->body.reset();
  return ToError(std::move(f));
}

}  // namespace pellix::api
