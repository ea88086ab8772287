#include "trayui/html.h"

#include "base/text.h"
#include "base/url.h"

namespace pellix::trayui {

std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    bool invalid = r == U'\uFFFD' && !(len == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0);
    i += len;
    if (invalid) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n':
      case '\r': out += static_cast<char>(r); break;
      default:
        // C0 and C1 controls and the NUL a browser would drop or choke on.
        if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
          out += "\xEF\xBF\xBD";
        } else {
          AppendRune(out, r);
        }
    }
  }
  return out;
}

bool WebLink(std::string_view link) {
  for (char c : link) {
    // Browsers strip tabs and line breaks inside addresses, which would let
    // "java\nscript:" slip past a scheme check; refuse every control.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  auto u = ParseURL(link);
  if (!u.ok() || u->host.empty()) return false;
  return u->scheme == "http" || u->scheme == "https";
}

Html& Html::Text(std::string_view s) {
  out_ += EscapeHtml(s);
  return *this;
}

Html& Html::Attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  out_ += EscapeHtml(value);
  out_ += '"';
  return *this;
}

Html& Html::Href(std::string_view link) {
  if (WebLink(link)) Attr("href", link);
  return *this;
}

}  // namespace pellix::trayui
