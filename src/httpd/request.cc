// The Request and Response helpers and the parsing of query strings.
#include <algorithm>

#include "httpd/server.h"
#include "httpd/server_internal.h"

namespace pellix::httpd {

namespace {

// Changes ASCII letters only and ignores the locale, so other bytes compare as they are.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Counts id down over the entries stored under key, so 0 is the first. Past the last one it
// returns "", the same as for a stored empty value; the has_ and count methods tell the two apart.
template <typename Map>
std::string nthValue(const Map& m, const std::string& key, size_t id) {
  auto [first, last] = m.equal_range(key);
  for (auto it = first; it != last; ++it, --id) {
    if (id == 0) return it->second;
  }
  return "";
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // "Content-Type" and "content-type" are the same key under this order, since neither sorts
  // before the other.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return lowerASCII(x) < lowerASCII(y);
  });
}

bool Request::has_header(const std::string& key) const { return headers.count(key) > 0; }

std::string Request::get_header_value(const std::string& key, size_t id) const {
  return nthValue(headers, key, id);
}

size_t Request::get_header_value_count(const std::string& key) const { return headers.count(key); }

bool Request::has_param(const std::string& key) const { return params.count(key) > 0; }

std::string Request::get_param_value(const std::string& key, size_t id) const {
  return nthValue(params, key, id);
}

void Response::set_header(const std::string& key, const std::string& value) {
  // A line break would end the header line early and let the rest of the value pass as another
  // header, so the pair is dropped without an error.
  if (key.empty() || hasLineBreak(key) || hasLineBreak(value)) return;
  headers.emplace(key, value);
}

bool Response::has_header(const std::string& key) const { return headers.count(key) > 0; }

std::string Response::get_header_value(const std::string& key, size_t id) const {
  return nthValue(headers, key, id);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // set_header adds with emplace, which does not replace an existing value, so the old type has to
  // go first.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

void Response::set_redirect(const std::string& url, int redirect_status) {
  headers.erase("Location");
  set_header("Location", url);
  // A status outside 300 to 399 becomes 302: 307 is kept, 200 is not.
  status = redirect_status >= 300 && redirect_status < 400 ? redirect_status : 302;
}

namespace detail {

// Decodes in one pass and copies a malformed or cut-off escape unchanged: "%2F" becomes "/" (2 *
// 16 + 15 = 47), while "100%" and "%zz" stay as they are.
std::string decodeURL(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    // A plus means a space in query strings and forms, but is an ordinary character in a path.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

void parseQuery(std::string_view query, Params* params) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", add no parameter.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped separator stays part of the text: "a=1%262"
    // gives a the value "1&2".
    std::string key = decodeURL(pair.substr(0, eq), true);
    // Only the first equals sign splits, so "a=b=c" gives "b=c"; a key without one gets "".
    std::string value = eq == std::string_view::npos ? "" : decodeURL(pair.substr(eq + 1), true);
    params->emplace(std::move(key), std::move(value));
  }
}

// The target, headers and body must be filled in before this call, since all three are read here.
void splitTarget(Request* req) {
  std::string_view t = req->target;
  size_t q = t.find('?');
  // The path is decoded after the cut at the question mark, so "%3F" in it becomes a literal
  // question mark and starts no query.
  req->path = decodeURL(t.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = t.substr(q + 1);
    parseQuery(query.substr(0, query.find('#')), &req->params);
  }
  std::string ct = req->get_header_value("Content-Type");
  // Parameters after the semicolon are cut off, so "application/x-www-form-urlencoded;
  // charset=UTF-8" still counts as a form. The view points into ct, which must outlive it.
  std::string_view type = std::string_view(ct).substr(0, ct.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string lower(type);
  for (char& c : lower) c = lowerASCII(c);
  if (lower == "application/x-www-form-urlencoded") parseQuery(req->body, &req->params);
}

}  // namespace detail

}  // namespace pellix::httpd
