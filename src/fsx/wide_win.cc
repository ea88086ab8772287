/*
 * Reads a variable in two calls, the first for its size and the second for its text.
 */
#include "fsx/wide_win.h"

#include <windows.h>

#include <vector>

namespace pellix::fsx {

std::string EnvValueWide(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::string();
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  // The first size counts the terminator and a successful second one does not, so "abc" gives 4,
  // then 3. A result of n or more means the variable grew in between and did not fit.
  if (got == 0 || got >= n) return std::string();
  return Narrow(std::wstring_view(buf.data(), got));
}

}  // namespace pellix::fsx
