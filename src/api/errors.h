// The failure record of every server action, and its classification.
//
// A failed action returns a pellix::Error whose chain carries a Failure as
// its typed detail, so callers classify through any wrapping:
//   if (const api::Failure* f = api::AsFailure(err)) ... f->kind ...
//   if (api::IsTransient(err)) ...
// The Error's text is Failure::Text() ("busy (sync_tree) http=429").
#ifndef PELLIX_API_ERRORS_H_
#define PELLIX_API_ERRORS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::api {

enum class Kind : uint8_t {
  kUnknown = 0,  // a check made by the client itself
  kNetwork,
  kServer,
  kBusy,
  kUnauthorized,
  kForbidden,
  kQuota,
  kRejected,
  kNotFound,
  kBadResponse,
  kChunkChecksum,
  kUploadGone,
  kSignatureExpired,
  kTooBig,
};
// "unknown", "network", "server", "busy", "unauthorized", "forbidden",
// "quota", "rejected", "not_found", "bad_response", "chunk_checksum",
// "upload_gone", "signature_expired", "too_big".
std::string_view ToString(Kind k);
// Transient kinds are retried: network, server, busy, bad_response.
bool KindTransient(Kind k);
// Fatal kinds mean the account or workspace cannot be used: unauthorized,
// forbidden.
bool KindFatal(Kind k);

struct Failure {
  Kind kind = Kind::kUnknown;
  int http = 0;                       // 0 when no answer was read
  std::string action;                 // "download" for downloads
  std::string message;                // cleaned server text, or the client's
  std::string server_code;            // cleaned server code, or the client's
  std::chrono::milliseconds retry_after{0};  // 0 when unknown
  Error cause;                        // may be ok (absent)

  // "kind (action) http=N code=C: message: cause".
  std::string Text() const;
  bool Transient() const { return KindTransient(kind); }
  bool Fatal() const { return KindFatal(kind); }
  // The message when it is set and the kind is neither network nor
  // bad_response; otherwise the kind's own sentence.
  std::string UserMessage() const;
};

// The one way failures are built: kind, action, status, message, cause.
Failure MakeFailure(Kind kind, std::string action, int http = 0, std::string message = {},
                    Error cause = {});

// The Error that carries f: text f.Text(), the cause reachable below it (so
// Is(err, kErrCanceled) still answers through a network failure).
Error ToError(Failure f);

// The first Failure in the chain, or null.
const Failure* AsFailure(const Error& err);
// True when err is, or wraps, a Failure of kind k ("Is" of the record).
bool IsKind(const Error& err, Kind k);
bool IsTransient(const Error& err);
bool IsFatal(const Error& err);
// The failure's UserMessage, or the error's text upper-cased at its start
// for errors that are not failures.
std::string UserMessage(const Error& err);

}  // namespace pellix::api

#endif  // PELLIX_API_ERRORS_H_
