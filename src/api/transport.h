// Transport: sends one HTTP request and hands back the answer with its body
// streamed. One small interface, two implementations: libcurl on Linux
// (transport_posix.cc) and WinHTTP on Windows (transport_win.cc).
//
// Every implementation must:
//  - never follow redirects itself (HTTPClient in http_client.h does, under
//    its redirect policy);
//  - honour the Context of RoundTrip for the whole transfer, including body
//    reads after RoundTrip returned: cancellation or the deadline ends the
//    transfer promptly with an error that wraps ctx.Err();
//  - keep idle connections in a pool (at most 16, 8 per host, closed after
//    90 s idle), connect within 15 s (TLS included), wait at most 60 s for
//    the answer's headers once the request is sent, wait 2 s for a
//    "100 Continue", keep TCP connections alive every 30 s, and set no
//    overall time limit;
//  - take its proxy from ProxyFor (proxy.h).
// Thread-safe: any number of requests may run at once.
#ifndef PELLIX_API_TRANSPORT_H_
#define PELLIX_API_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"

namespace pellix::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or
// null.
const std::string* FindHeader(const Headers& h, std::string_view name);
// Replaces every header named `name` by one with `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);
void RemoveHeader(Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body, re-readable for a resend. It is not copied: it must stay valid
  // until the answer's body is read to its end or destroyed.
  std::string_view body;
  // Marks an action call: the redirect policy never follows one.
  bool action_call = false;
};

struct Response {
  int status = 0;
  Headers headers;
  int64_t content_length = -1;  // -1 when unknown
  std::unique_ptr<Body> body;   // never null in a returned response
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and waits for the answer's headers. A failure to send or to
  // read the headers is an error (never a Response).
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

// The platform's transport with the settings above.
std::shared_ptr<Transport> NewPlatformTransport();

namespace detail {
// The method as error texts name it: "Get", "Post".
std::string methodWord(const std::string& method);
}  // namespace detail

// Reads a body to its end, or up to `limit` bytes when more arrive (then
// *too_big is set, when given, and the rest is left unread).
Result<std::string> ReadAll(Body& body, size_t limit, bool* too_big);

}  // namespace pellix::api

#endif  // PELLIX_API_TRANSPORT_H_
