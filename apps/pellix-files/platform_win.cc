/*
 * Implements the console's system access for Windows by calling the wide-character functions and
 * converting between UTF-16 and UTF-8 at the edge.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform.h"

namespace pellix::cli {
namespace {

// The first call only measures and the second converts. `len` excludes the terminator, so the
// result has none to remove.
std::string toUtf8(const wchar_t* w, int len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring toWide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  // With length -1 the count includes the terminating zero, which is cut off here.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the wide command line cannot be split, argv is used as it is.
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(wargv[i], lstrlenW(wargv[i])));
  LocalFree(wargv);
  return out;
}

std::string getEnv(const char* name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // On success `got` excludes the terminator and is below n. A larger value means the variable
  // grew between the two calls; it then reads as unset.
  if (got == 0 || got >= n) return {};
  return toUtf8(value.data(), static_cast<int>(got));
}

void prepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &tt);
  return tm;
}

}  // namespace pellix::cli
