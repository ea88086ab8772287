#include "autostart/autostart.h"

#include "autostart/autostart_internal.h"
#include "base/text.h"

namespace pellix::autostart {
namespace {

std::string withoutQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

bool quoteInside(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// Characters that make an Exec argument need quotes.
bool reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// One Exec argument, before the string-value escapes of the file format.
std::string execArg(std::string_view a, bool always_quote) {
  std::string body;
  bool quote = always_quote || a.empty();
  for (char c : a) {
    if (reserved(c)) quote = true;
    if (c == '%') {
      body += "%%";
    } else if (quoteInside(c)) {
      body += '\\';
      body += c;
    } else {
      body += c;
    }
  }
  if (!quote) return body;
  return "\"" + body + "\"";
}

// One argument of a Windows command line, quoted so that the C runtime and
// CommandLineToArgvW read it back unchanged: the rule of
// win::AppendQuotedArg, on UTF-8 (the characters that matter are ASCII).
std::string windowsArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == a.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    out.append(a[i] == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += a[i];
  }
  return out + "\"";
}

// A string value of a desktop entry (no Exec quoting).
std::string desktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Error Enable(const std::string& program, const std::vector<std::string>& args) {
  if (TrimSpace(program).empty()) {
    return Error::New("the path of the program is not known, so it cannot be started automatically");
  }
  return detail::enable(program, args);
}

Result<bool> Enabled() { return detail::enabled(); }

Error Disable() { return detail::disable(); }

std::string WindowsRunValue(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"" + withoutQuotes(program) + "\"";
  for (const std::string& a : args) out += " " + windowsArg(a);
  return out;
}

std::string DesktopExec(std::string_view program, const std::vector<std::string>& args) {
  std::string line = execArg(program, true);
  for (const std::string& a : args) line += " " + execArg(a, false);
  // The file format's own string escapes come on top of the quoting.
  return desktopString(line);
}

namespace detail {

std::string desktopEntry(const std::string& program, const std::vector<std::string>& args) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pellix Files\n"
         "Comment=Keeps your Pellix Files folder in sync\n"
         "Exec=" + DesktopExec(program, args) + "\n"
         // A desktop skips the entry once the program is gone (a removed
         // package, a deleted build), rather than failing at every sign-in.
         "TryExec=" + desktopString(program) + "\n"
         "Icon=pellix-files\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool entryEnabled(std::string_view text) {
  bool exec = false, hidden = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Exec") exec = !value.empty();
    if (key == "Hidden" || key == "X-GNOME-Autostart-enabled") {
      bool off = key == "Hidden" ? value == "true" : value == "false";
      hidden = hidden || off;
    }
  }
  return exec && !hidden;
}

}  // namespace detail
}  // namespace pellix::autostart
