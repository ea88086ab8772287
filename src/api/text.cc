/*
 * Reduces server text to what may be shown or logged. Codes, names and bodies pass through
 * cleanText with their own limits and are then filtered further; errors and addresses lose their
 * private parts.
 */
#include "api/text.h"

#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::api {

std::string CleanServerCode(std::string_view text) {
  std::string c = cleanText(text, 64);
  std::string out;
  for (char ch : c) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    }
  }
  return out;
}

std::string CleanServerName(std::string_view text) {
  std::string c = cleanText(text, 255);
  std::string out;
  for (char ch : c) {
    // Separators are dropped, not replaced: "a/b" becomes "ab", a single path part.
    if (ch != '/' && ch != '\\') out += ch;
  }
  return out;
}

std::string snippet(std::string_view body) {
  std::string_view t = TrimSpace(body);
  // Markup is recognised by its first character after trimming, and a fixed sentence then replaces
  // the body.
  if (HasPrefix(AsciiLower(t.substr(0, 9)), "<!doctype") || HasPrefix(t, "<")) {
    return "the server returned a web page instead of data";
  }
  return cleanText(t, 200);
}

std::string redactErr(const Error& err) { return Redact(err.Text()); }

std::string RedactURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u.ok()) return "(unparseable url)";
  u->userinfo.clear();
  u->has_userinfo = false;
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->has_fragment = false;
  return u->String();
}

}  // namespace pellix::api
