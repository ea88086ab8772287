#include "api/text.h"

#include "api/url.h"
#include "base/text.h"

namespace pellix::api {
namespace {

bool unsafe(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0xfeff || r == 0xfffe || r == 0xffff ||
         (r >= 0xd800 && r <= 0xdfff);
}

}  // namespace

std::string cleanText(std::string_view text, size_t max) {
  std::string out;
  if (text.empty()) return out;
  size_t written = 0;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    bool invalid = r == 0xFFFD && len == 1;
    i += len;
    if (invalid) continue;
    if (r == '\t' || r == '\n' || r == '\r' || r == ' ') {
      if (written > 0) pending = true;
      continue;
    }
    if (unsafe(r)) continue;
    if (pending) {
      out += ' ';
      written++;
      pending = false;
    }
    if (written >= max) {
      out += "\u2026";
      return out;
    }
    AppendRune(out, r);
    written++;
  }
  return out;
}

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
    if (ch != '/' && ch != '\\') out += ch;
  }
  return out;
}

std::string snippet(std::string_view body) {
  std::string_view t = TrimSpace(body);
  if (HasPrefix(AsciiLower(t.substr(0, 9)), "<!doctype") || HasPrefix(t, "<")) {
    return "the server returned a web page instead of data";
  }
  return cleanText(t, 200);
}

std::string redactText(std::string_view text) {
  std::string s(text);
  size_t q = s.find('?');
  if (q == std::string::npos) return s;
  size_t end = s.find_first_of(" \"", q);
  if (end == std::string::npos) return s.substr(0, q) + "?\u2026";
  return s.substr(0, q) + "?\u2026" + s.substr(end);
}

std::string redactErr(const Error& err) { return redactText(err.Text()); }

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
