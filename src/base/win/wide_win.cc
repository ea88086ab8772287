/*
 * Converts in two passes: a call without a buffer returns the length, and a second fills a string
 * of that size.
 */
#include <windows.h>

#include "base/win/wide.h"

namespace pellix::win {

std::wstring Widen(std::string_view s) {
  // The API treats a length of 0 as an error, so empty text returns early.
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  // The explicit length means no final NUL is counted.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace pellix::win
