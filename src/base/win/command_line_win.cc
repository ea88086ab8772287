#include "base/win/command_line.h"

namespace pellix::win {

void AppendQuotedArg(std::wstring& cmd, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled.
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    // Before a quote: doubled, plus one for the quote itself; elsewhere
    // backslashes stand for themselves.
    cmd.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace pellix::win
