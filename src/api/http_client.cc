/*
 * Sends a request through a transport and follows the redirects it gets back. Do loops: a redirect
 * status with a Location header is resolved against the current address, turned into a follow-up
 * request, shown to the policy together with the requests already sent, and then sent in turn.
 * Another answer ends the loop and goes to the caller. checkRedirect is one such policy; it
 * changes the follow-up in place and measures it against the first request, so the list must stay
 * in sending order.
 */
#include "api/http_client.h"

#include "base/text.h"

namespace pellix::api {
namespace {

// Gives the method the form used in error texts: "POST" becomes "Post".
std::string methodWord(const std::string& m) {
  std::string out = AsciiLower(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string removeDots(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  // The bound includes path.size() so that a final slash yields one last empty segment: "/a/"
  // splits into "a" and "", which join to "/a/" again.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else if (!(seg.empty() && i == 0)) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const std::string& s : out) r += "/" + s;
  // A path ending in a dot segment names a directory, so "/a/." becomes "/a/"; a slash already
  // there is not doubled.
  if (trailing && (r.empty() || r.back() != '/')) r += "/";
  return r.empty() ? "/" : r;
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (!ref.scheme.empty()) {
    if (ref.opaque.empty()) u.path = removeDots(ref.path.empty() ? "/" : ref.path);
    return u;
  }
  u.scheme = base.scheme;
  if (!ref.host.empty() || ref.has_userinfo) {
    u.path = removeDots(ref.path.empty() ? "/" : ref.path);
    return u;
  }
  u.host = base.host;
  u.userinfo = base.userinfo;
  u.has_userinfo = base.has_userinfo;
  if (ref.path.empty()) {
    u.path = base.path;
    // An empty reference keeps the base query, but "?p=2" against "/a?x=1" gives "/a?p=2".
    if (!ref.force_query && ref.raw_query.empty()) {
      u.raw_query = base.raw_query;
      u.force_query = base.force_query;
    }
    return u;
  }
  if (ref.path[0] == '/') {
    u.path = removeDots(ref.path);
  } else {
    // The last segment of the base is replaced: "y" against "/dl/x" gives "/dl/y".
    std::string dir = base.path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    u.path = removeDots(dir + ref.path);
  }
  return u;
}

Error checkRedirect(Request& next, const std::vector<Request>& via) {
  // Credentials go before the checks, so even a refused follow-up no longer carries them.
  RemoveHeader(next.headers, "Authorization");
  RemoveHeader(next.headers, "X-Pellix-Token");
  RemoveHeader(next.headers, "X-Workspace-Id");
  RemoveHeader(next.headers, "Cookie");
  if (via.empty()) return Error();
  if (via.front().action_call) {
    return Error::New("the server tried to redirect an API call, which is never allowed");
  }
  if (via.size() >= 5) return Error::New("too many redirects");
  auto first = ParseURL(via.front().url);
  auto now = ParseURL(next.url);
  // An address that does not parse counts as a different host.
  if (!first.ok() || !now.ok() || AsciiLower(first->host) != AsciiLower(now->host)) {
    return Error::New(
        "the server tried to redirect to a different host, which is never allowed");
  }
  if (first->scheme == "https" && now->scheme != "https") {
    return Error::New("the server tried to redirect from https to http, which is never allowed");
  }
  return Error();
}

Result<Response> HTTPClient::Do(const Context& parent, Request req) const {
  // Made once, outside the loop, so one time limit covers all hops together.
  Context ctx = timeout.count() > 0 ? Context::WithTimeout(parent, timeout) : parent;
  std::vector<Request> via;
  while (true) {
    PELLIX_ASSIGN_OR_RETURN(Response resp, transport->RoundTrip(ctx, req));
    int s = resp.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    const std::string* loc = FindHeader(resp.headers, "Location");
    if (loc == nullptr) return resp;
    auto cur = ParseURL(req.url);
    auto ref = ParseURL(*loc);
    if (!cur.ok() || !ref.ok()) {
      return Error::New(methodWord(req.method) + " " + Quote(req.url) +
                        ": failed to parse Location header " + Quote(*loc));
    }
    Request next = req;
    next.url = ResolveReference(*cur, *ref).String();
    // These statuses turn a POST into a GET without a body; 307 and 308 repeat the method and
    // body.
    if ((s == 301 || s == 302 || s == 303) && req.method != "GET" && req.method != "HEAD") {
      next.method = "GET";
      next.body = {};
      RemoveHeader(next.headers, "Content-Type");
      RemoveHeader(next.headers, "Content-Length");
    }
    // Recorded before the policy runs, which therefore finds at least one request in via.
    via.push_back(req);
    resp.body.reset();
    Error refused;
    if (check_redirect) {
      refused = check_redirect(next, via);
    } else if (via.size() >= 10) {
      refused = Error::New("stopped after 10 redirects");
    }
    if (!refused.ok()) return Error::Wrap(refused, methodWord(next.method) + " " + Quote(next.url));
    req = std::move(next);
  }
}

}  // namespace pellix::api
