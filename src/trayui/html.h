// The page's escaping writer. Markup comes only from string literals in this
// program (Raw takes nothing else); every other text goes in through a call
// that escapes it for the place where it stands: element text, a quoted
// attribute value, or a link. So a file name, a server message or a path can
// never add an element, close an attribute or run a script.
//
// Not thread-safe; one writer per page view.
#ifndef PELLIX_TRAYUI_HTML_H_
#define PELLIX_TRAYUI_HTML_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix::trayui {

class Html {
 public:
  // Markup written in this program. Only literals are accepted, so outside
  // text cannot reach the page unescaped by mistake.
  template <size_t N>
  Html& Raw(const char (&markup)[N]) {
    out_.append(markup, N - 1);
    return *this;
  }
  // Element text: & < > " ' escaped, invalid UTF-8 and control characters
  // (other than tab and line breaks) replaced.
  Html& Text(std::string_view s);
  // ` name="value"` with the value escaped as Text.
  Html& Attr(std::string_view name, std::string_view value);
  // ` href="..."` when `link` is an absolute http or https address; nothing
  // otherwise, so "javascript:" and friends never become links.
  Html& Href(std::string_view link);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The text escaped for element text or a quoted attribute value.
std::string EscapeHtml(std::string_view s);
// Whether `link` may stand in an href: an absolute http(s) address without
// characters a browser would strip or reinterpret.
bool WebLink(std::string_view link);

}  // namespace pellix::trayui

#endif  // PELLIX_TRAYUI_HTML_H_
