/*
 * Reads and changes environment variables as wide strings, converting names and values at the
 * edges.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "base/win/wide.h"
#include "testsupport/scoped_env.h"

namespace pellix::testsupport {

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring n = win::Widen(name);
  DWORD need = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (need == 0) {
    // Set but empty reads as 0 too; only ERROR_ENVVAR_NOT_FOUND means unset.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // need counts the terminating null and got does not: for "abc" they are 4 and 3, so the view
  // leaves the null out.
  std::vector<wchar_t> buf(need);
  DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), need);
  return win::Narrow(std::wstring_view(buf.data(), got));
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring n = win::Widen(name);
  if (value) {
    SetEnvironmentVariableW(n.c_str(), win::Widen(*value).c_str());
    _wputenv_s(n.c_str(), win::Widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
    // An empty value is how the C runtime is told to remove a variable.
    _wputenv_s(n.c_str(), L"");
  }
}

}  // namespace pellix::testsupport
