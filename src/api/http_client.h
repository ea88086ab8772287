// HTTPClient: a Transport plus the redirect handling above it. The
// transports never follow redirects; Do() follows them here, asking the
// redirect policy first, so the same rules hold on every platform.
// Copyable; safe for use by many threads at once.
#ifndef PELLIX_API_HTTP_CLIENT_H_
#define PELLIX_API_HTTP_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "api/transport.h"
#include "base/url.h"

namespace pellix::api {

// Called before a redirect is followed with the follow-up request (which it
// may change) and the requests made so far, the first one first. An error
// refuses the redirect.
using RedirectPolicy = std::function<Error(Request& next, const std::vector<Request>& via)>;

struct HTTPClient {
  std::shared_ptr<Transport> transport;
  // Empty: at most 10 redirects, nothing else checked.
  RedirectPolicy check_redirect;
  // An overall limit per request, body included; 0 for none.
  std::chrono::nanoseconds timeout{0};

  // Sends req, following redirects under the policy. A refused redirect is
  // an error ("Get \"<address>\": <reason>"), like any transport failure.
  Result<Response> Do(const Context& ctx, Request req) const;
};

// The server client's redirect policy: credentials removed from the
// follow-up, action calls never redirected, at most 4 redirects, the same
// host, no step down from https to http.
Error checkRedirect(Request& next, const std::vector<Request>& via);

// ref resolved against base (absolute, scheme-relative, absolute-path or
// relative-path references).
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace pellix::api

#endif  // PELLIX_API_HTTP_CLIENT_H_
