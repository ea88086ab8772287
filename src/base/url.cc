/*
 * Splits an address into its parts, puts it together again and escapes or unescapes query text.
 * ParseURL peels the text from the outside in: fragment, scheme, query, then authority, and what
 * is left is the path. The order matters, because each cut keeps the delimiters inside one part
 * from being taken for those of another. The parts stay in escaped form, and the two flags for an
 * empty query and an empty fragment let String() write back a bare "?" or "#".
 */
#include "base/url.h"

#include "base/text.h"

namespace pellix {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call isHex first: a character that is no hex digit falls through to the last line and gives a
// meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: "%4" has size 2, so i + 2 = 2 fails.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may carry (letters, digits, the sub-delimiters, and the
// few the IPv6 and zone forms need); anything else is refused rather than
// guessed at.
bool validHostChar(char c) {
  // Bytes of UTF-8 names pass. The cast is needed because char may be signed, which would make
  // them negative.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      // "@" may occur here because ParseURL splits at the last one. "%" passes too; ParseURL
      // checks the escapes separately.
      case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parseHost(std::string_view host) {
  for (char c : host) {
    if (!validHostChar(c)) return Error::New("invalid character in host name");
  }
  // The bracketed form is handled first because the colons inside an IPv6 literal are not port
  // separators; what follows the bracket must be a port or nothing.
  if (!host.empty() && host[0] == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Error::New("missing ']' in host");
    if (!validOptionalPort(host.substr(end + 1))) {
      return Error::New("invalid port after host");
    }
    return Error();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return Error::New("invalid port after host");
  }
  if (!validEscapes(host)) return Error::New("invalid escape in host");
  return Error();
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // For "[::1]:9000" end is 4, so three characters from index 1 give "::1".
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    // Searching from behind the bracket skips the colons of the address itself.
    start = end + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) {
        out += userinfo;
        out += '@';
      }
      out += host;
    }
    // ParseURL leaves the path empty or starting with "/" when there is a host; this separates the
    // two in a URL whose fields were set by hand.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::RequestURI() const {
  const std::string& p = opaque.empty() ? path : opaque;
  std::string out;
  if (p.empty()) {
    out.push_back('/');
  } else {
    out.append(p);
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // Quote makes the offending character visible, for example a newline as \n, and keeps the
      // message on one line.
      return Error::New(StrFormat("parse %s: invalid control character in URL",
                                  Quote(text).c_str()));
    }
  }
  auto fail = [&](const char* why) {
    return Error::New(StrFormat("parse %s: %s", Quote(text).c_str(), why));
  };
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    if (!validEscapes(u.fragment)) return fail("invalid URL escape");
  }

  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    // These may not come first, so "1http:x:y" gets no scheme here and fails below on the colon in
    // its first segment.
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = AsciiLower(rest.substr(0, i));
      // rest now starts behind the colon, so i no longer fits it and the loop has to end.
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash the remainder is not taken apart: "localhost:8080" becomes scheme
    // "localhost" and opaque "8080".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (HasPrefix(rest, "//") && (!u.scheme.empty() || !HasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    if (end != std::string_view::npos) {
      // Taken before authority is shortened, since the path is cut from it.
      rest = authority.substr(end);
      authority = authority.substr(0, end);
    } else {
      rest = {};
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      if (!validUserinfo(ui) || !validEscapes(ui)) return fail("invalid userinfo");
      u.userinfo = std::string(ui);
      // Set even when the text before "@" is empty, so that String() writes the "@" back.
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (Error e = parseHost(authority); !e.ok()) return fail(e.Text().c_str());
    u.host = std::string(authority);
  }
  if (!validEscapes(rest)) return fail("invalid URL escape");
  u.path = std::string(rest);
  return u;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, since a negative char would index outside kHex. Escaping goes byte by byte, so é
      // becomes %C3%A9.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The length test comes first and keeps the two digit reads inside s.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::New("invalid URL escape");
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pellix
