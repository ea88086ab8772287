/*
 * Gives failures their text forms and moves a Failure into and out of an Error chain.
 * MakeFailure() fills the record, and ToError() renders it with Text() and attaches it as the
 * error's typed detail. The classifying functions then find it again through AsFailure(), so they
 * keep working after callers wrap the error. An error without a Failure counts as neither
 * transient nor fatal.
 */
#include "api/errors.h"

#include "base/text.h"

namespace pellix::api {

std::string_view ToString(Kind k) {
  switch (k) {
    case Kind::kUnknown: return "unknown";
    case Kind::kNetwork: return "network";
    case Kind::kServer: return "server";
    case Kind::kBusy: return "busy";
    case Kind::kUnauthorized: return "unauthorized";
    case Kind::kForbidden: return "forbidden";
    case Kind::kQuota: return "quota";
    case Kind::kRejected: return "rejected";
    case Kind::kNotFound: return "not_found";
    case Kind::kBadResponse: return "bad_response";
    case Kind::kChunkChecksum: return "chunk_checksum";
    case Kind::kUploadGone: return "upload_gone";
    case Kind::kSignatureExpired: return "signature_expired";
    case Kind::kTooBig: return "too_big";
  }
  // Reached by a value outside the enum, such as one cast from a number; the switch has no
  // default.
  return "unknown";
}

bool KindTransient(Kind k) {
  return k == Kind::kNetwork || k == Kind::kServer || k == Kind::kBusy ||
         k == Kind::kBadResponse;
}

bool KindFatal(Kind k) { return k == Kind::kUnauthorized || k == Kind::kForbidden; }

std::string Failure::Text() const {
  std::string out(ToString(kind));
  if (!action.empty()) out += " (" + action + ")";
  if (http != 0) out += StrFormat(" http=%d", http);
  if (!server_code.empty()) out += " code=" + server_code;
  if (!message.empty()) out += ": " + message;
  if (!cause.ok()) out += ": " + cause.Text();
  return out;
}

std::string Failure::UserMessage() const {
  // Network and bad_response messages may be empty or a raw piece of an answer, so those kinds use
  // their fixed sentences. A quota failure with server text shows that text.
  if (!message.empty() && kind != Kind::kNetwork && kind != Kind::kBadResponse) {
    return message;
  }
  switch (kind) {
    case Kind::kNetwork:
      return "Could not reach Pellix Files. Check your internet connection.";
    case Kind::kServer: return "The server had a problem. Will try again.";
    case Kind::kBusy: return "The server is busy. Will try again shortly.";
    case Kind::kUnauthorized:
      return "You were signed out. Sign in again to keep syncing.";
    case Kind::kForbidden: return "This workspace is no longer available to you.";
    case Kind::kQuota: return "Your Pellix Files storage is full.";
    case Kind::kNotFound: return "The item no longer exists on Pellix Files.";
    case Kind::kBadResponse:
      return "The server sent an unexpected response. Will try again.";
    // Rejected, too_big and the other kinds without a sentence land here when their message is
    // empty.
    default: return "Something went wrong. Will try again.";
  }
}

Failure MakeFailure(Kind kind, std::string action, int http, std::string message, Error cause) {
  Failure f;
  f.kind = kind;
  f.action = std::move(action);
  f.http = http;
  f.message = std::move(message);
  f.cause = std::move(cause);
  return f;
}

Error ToError(Failure f) {
  // The text must be built before f is moved into the detail below. It already ends with the
  // cause's text.
  std::string text = f.Text();
  Error cause = f.cause;
  if (cause.ok()) return Error::New(std::move(text)).WithDetail(std::move(f));
  return Error::WrapOpaque(cause, std::move(text)).WithDetail(std::move(f));
}

const Failure* AsFailure(const Error& err) { return err.As<Failure>(); }

bool IsKind(const Error& err, Kind k) {
  const Failure* f = AsFailure(err);
  // An error without a Failure is not kUnknown: asking for that kind answers false.
  return f != nullptr && f->kind == k;
}

bool IsTransient(const Error& err) {
  const Failure* f = AsFailure(err);
  return f != nullptr && f->Transient();
}

bool IsFatal(const Error& err) {
  const Failure* f = AsFailure(err);
  return f != nullptr && f->Fatal();
}

std::string UserMessage(const Error& err) {
  if (const Failure* f = AsFailure(err)) return f->UserMessage();
  return UpperFirst(err.Text());
}

}  // namespace pellix::api
