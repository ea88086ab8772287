// Command lines for CreateProcessW. Windows-only helpers; portable code never
// sees wchar_t.
#ifndef PELLIX_BASE_WIN_COMMAND_LINE_H_
#define PELLIX_BASE_WIN_COMMAND_LINE_H_

#include <string>
#include <string_view>

namespace pellix::win {

// Appends one argument, quoted so that CommandLineToArgvW and the C runtime
// read it back unchanged (blanks, tabs, quotes and the backslashes before
// them).
void AppendQuotedArg(std::wstring& cmd, std::wstring_view arg);

}  // namespace pellix::win

#endif  // PELLIX_BASE_WIN_COMMAND_LINE_H_
