// HTTP: the Client over the service's action protocol. Every action is a
// form-encoded POST to <base>/api naming the action in the key "action";
// the answer is one JSON object, the envelope, with the action's result
// keys beside the envelope keys.
//
// Its fields are fixed at construction; the jitter generator sits behind a
// mutex and onUnauth runs at most once, so one HTTP serves any number of
// threads at once.
#ifndef PELLIX_API_HTTP_H_
#define PELLIX_API_HTTP_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "api/client.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/http_client.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix::api {

using SleepFunc = std::function<Error(const Context&, std::chrono::nanoseconds)>;
using LogFunc = std::function<void(const std::string&)>;
// A fraction in [0, 1).
using RandFunc = std::function<double()>;

struct HTTPOptions {
  std::string base;
  std::shared_ptr<const TokenSource> token;  // may be null (sign-in calls)
  std::string workspace_id;
  // Its transport is required (the caller owns the connection pool it
  // shares); without a redirect policy, checkRedirect.
  HTTPClient client;
  int max_retries = 0;
  Clock* now = nullptr;                      // absent: the system clock
  SleepFunc sleep;                           // absent: Context::SleepFor
  RandFunc rnd;                              // absent: seeded from the clock
  std::function<void()> on_unauth;           // at most once per client
  LogFunc log;                               // absent: no logging
};

class HTTP : public Client {
 public:
  Result<api::AppConfig> AppConfig(const Context& ctx) override;
  std::string BaseURL() const override { return base_; }
  Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                   const std::string& parent_id) override;
  Result<DownloadStream> Download(const Context& ctx, const std::string& address,
                                  int64_t offset) override;
  Error Logout(const Context& ctx) override;
  Error Move(const Context& ctx, const std::vector<std::string>& ids,
             const std::string& parent_id) override;
  Result<UploadResult> PutEmpty(const Context& ctx, const PutEmptyReq& req) override;
  Error Rename(const Context& ctx, const std::string& id, const std::string& name) override;
  Result<api::Session> Session(const Context& ctx) override;
  Result<std::string> SignedURL(const Context& ctx, const std::string& id,
                                int64_t ttl_seconds) override;
  Result<api::StorageInfo> StorageInfo(const Context& ctx) override;
  Result<DeleteResult> SyncDelete(const Context& ctx,
                                  const std::vector<std::string>& ids) override;
  Result<int64_t> SyncTrashFree(const Context& ctx, int64_t bytes) override;
  Result<Tree> SyncTree(const Context& ctx, const std::string& known) override;
  Error UploadAbort(const Context& ctx, const std::string& key) override;
  Error UploadChunk(const Context& ctx, const std::string& key, int64_t index,
                    std::string_view data, const std::string& sha256) override;
  Result<UploadResult> UploadComplete(const Context& ctx, const std::string& key,
                                      const std::string& sha256, int64_t mtime_ms) override;
  Result<UploadSession> UploadInit(const Context& ctx, const UploadInitReq& req) override;

 private:
  friend Result<std::unique_ptr<HTTP>> New(HTTPOptions opts);
  // The retry loop, the action call and the other internals, for the
  // sign-in flows and the tests (http_internal.h).
  friend struct HTTPInternal;
  HTTP() = default;

  using Form = std::map<std::string, std::string>;
  // The answer's decoded object handed to an action's result decoder, which
  // returns an error to fail the call as bad_response. `raw` is the
  // answer's text, for decoders with strict types.
  using ResultFunc = std::function<Error(const JsonValue& obj, std::string_view raw)>;

  // The retry loop around one action call: runs `once` up to `attempts`
  // times while it fails transiently, waiting the back-off (or the server's
  // hint) between tries.
  Error withRetries(const Context& ctx, const std::string& action, int attempts,
                    const std::function<Error()>& once);
  Error call(const Context& ctx, const std::string& action, const Form& form, bool retry,
             const ResultFunc& result);
  // The wait before attempt k (k >= 1) after an error with the given hint.
  std::chrono::nanoseconds backoff(int k, std::chrono::milliseconds hint);
  Result<std::string> rewriteHost(const std::string& address) const;
  // A POST of an action call to <base>/api with its headers, without the
  // body (which the caller keeps alive).
  Result<Request> actionRequest(const std::string& action, std::string_view body,
                                std::string url, std::string content_type) const;
  Error callOnce(const Context& ctx, const std::string& action, const Form& form,
                 const ResultFunc& result);
  Error authorize(const std::string& action, Request& req) const;
  Error doRequest(const Context& ctx, const std::string& action, Request& req,
                  const ResultFunc& result);
  Error doTree(const Context& ctx, Request& req, Tree* out);
  // The failures of one exchange before its answer is interpreted.
  Error transportFailure(const Context& ctx, const std::string& action,
                         Clock::TimePoint start, const Error& err) const;
  Error readFailure(const Context& ctx, const std::string& action, int status,
                    const Error& err) const;
  Error tooBigFailure(const std::string& action, int status, uint64_t limit) const;
  Error interpret(const std::string& action, int status, const Headers& headers,
                  const std::optional<Envelope>& env, std::string_view body_text,
                  const std::function<Error()>& decode);
  void logLine(const std::string& line) const {
    if (log_) log_(line);
  }
  std::chrono::milliseconds elapsedSince(Clock::TimePoint start) const;

  std::string base_;
  std::shared_ptr<const TokenSource> token_;
  std::string workspace_id_;
  HTTPClient hc_;
  int max_retries_ = 0;
  Clock* now_ = nullptr;
  SleepFunc sleep_;
  std::function<void()> on_unauth_;
  LogFunc log_;
  Mutex mu_;
  RandFunc rnd_ PELLIX_GUARDED_BY(mu_);
  std::once_flag once_;
};

// Builds a client: base trimmed of white space and trailing "/", checked
// against the base-address rule; defaults filled in; an HTTP client
// without a redirect policy gets checkRedirect. Fails without a transport.
Result<std::unique_ptr<HTTP>> New(HTTPOptions opts);

}  // namespace pellix::api

#endif  // PELLIX_API_HTTP_H_
