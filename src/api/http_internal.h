// The server client's internals, for its own files, the sign-in flows and
// the tests: the retry loop and action call, the back-off, the signed-address
// rewrite, form encoding, the answer classification and the other checks.
#ifndef PELLIX_API_HTTP_INTERNAL_H_
#define PELLIX_API_HTTP_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "api/http.h"

namespace pellix::api {

// Answers above this size are thrown away (sync_tree excepted).
inline constexpr size_t kMaxAnswerBytes = 64u << 20;
// sync_tree answers are decoded as they arrive and may be this large: the
// local scan accepts 2,000,000 entries, far more than 64 MiB holds.
inline constexpr size_t kMaxTreeAnswerBytes = size_t{1} << 30;

using Form = std::map<std::string, std::string>;

// Reaches the private parts of an HTTP.
struct HTTPInternal {
  using ResultFunc = HTTP::ResultFunc;
  static Error Call(HTTP& h, const Context& ctx, const std::string& action, const Form& form,
                    bool retry, const ResultFunc& result) {
    return h.call(ctx, action, form, retry, result);
  }
  static std::chrono::nanoseconds Backoff(HTTP& h, int k, std::chrono::milliseconds hint) {
    return h.backoff(k, hint);
  }
  static Result<std::string> RewriteHost(const HTTP& h, const std::string& address) {
    return h.rewriteHost(address);
  }
};

// The action form encoded with keys in ascending order.
std::string encodeForm(const Form& form);

// The check of an upload_init answer against the file size.
Error checkUploadSession(const UploadSession& s, int64_t size);

// The full size of a downloaded file from the answer's headers, or -1.
int64_t totalFromHeaders(const Headers& h, int64_t content_length, int64_t offset);

// The classification of an answer that decoded as an envelope.
Failure classify(const std::string& action, int status, const Envelope& env);

}  // namespace pellix::api

#endif  // PELLIX_API_HTTP_INTERNAL_H_
