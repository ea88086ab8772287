#include <gtest/gtest.h>

#include "base/win/command_line.h"

namespace pellix::win {
namespace {

TEST(CommandLine, QuotesWhatCommandLineToArgvWWouldSplitOrChange) {
  struct Case {
    const char* name;
    const wchar_t* arg;
    const wchar_t* want;
  };
  const Case cases[] = {
      {"plain", L"run", L"run"},
      {"backslashes without blanks stay", L"C:\\dir\\file.txt", L"C:\\dir\\file.txt"},
      {"empty", L"", L"\"\""},
      {"blank", L"My Files", L"\"My Files\""},
      {"quote", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {"backslash before a quote", L"a\\\"b", L"\"a\\\\\\\"b\""},
      {"trailing backslash inside quotes", L"C:\\My Files\\", L"\"C:\\My Files\\\\\""},
      {"tab", L"a\tb", L"\"a\tb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring cmd = L"prog ";
    AppendQuotedArg(cmd, c.arg);
    EXPECT_EQ(cmd, std::wstring(L"prog ") + c.want);
  }
}

}  // namespace
}  // namespace pellix::win
