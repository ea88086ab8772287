/*
 * Decides which server addresses are accepted; an empty Error means yes. CheckServerURL parses the
 * text and hands it to checkBaseURL, which takes https outright and asks isLoopbackHost about
 * http.
 */
#include "api/address.h"

#include <string>

#include "api/ip.h"
#include "base/text.h"

namespace pellix::api {

bool isLoopbackHost(std::string_view host) {
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  std::string lower = AsciiLower(h);
  // The suffix keeps its dot, so "app.localhost" matches but "mylocalhost" does not.
  if (lower == "localhost" || HasSuffix(lower, ".localhost")) return true;
  if (auto ip = ParseIP(lower)) return IsLoopbackIP(*ip);
  return false;
}

Error checkBaseURL(const URL& u) {
  if (u.scheme == "https") return Error();
  if (u.scheme == "http") {
    if (isLoopbackHost(u.Hostname())) return Error();
    return Error::New(
        "api: the server address must start with https:// (plain http is only "
        "allowed for a server on this computer)");
  }
  return Error::New("api: the server address must start with https://");
}

Error CheckServerURL(std::string_view text) {
  auto u = ParseURL(text);
  // Text without a scheme, such as "files.example.com", stops here and never reaches the https
  // rule.
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    return Error::New("that is not a usable server address: " + std::string(text));
  }
  Error e = checkBaseURL(*u);
  if (e.ok()) return e;
  std::string msg = e.Text();
  if (HasPrefix(msg, "api: ")) msg = msg.substr(5);
  return Error::New(msg);
}

}  // namespace pellix::api
