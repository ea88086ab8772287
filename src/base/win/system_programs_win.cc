/*
 * Builds full paths to system programs by asking Windows for its folders, with fixed fallbacks,
 * and appending the name after a backslash.
 */
#include <windows.h>

#include "base/win/system_programs.h"

namespace pellix::win {

std::wstring WindowsDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  // 0 means failure; a result of MAX_PATH or more is the size needed, with no usable path in buf.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows";
  return std::wstring(buf, n);
}

std::wstring SystemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return WindowsDir() + L"\\System32";
  return std::wstring(buf, n);
}

std::wstring SystemProgram(std::wstring_view name) {
  return SystemDir() + L"\\" + std::wstring(name);
}

std::wstring WindowsProgram(std::wstring_view name) {
  return WindowsDir() + L"\\" + std::wstring(name);
}

}  // namespace pellix::win
