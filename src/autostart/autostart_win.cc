/*
 * Keeps the setting as one string value in the current user's part of the registry. Each operation
 * opens the Run key with just the right it needs and leaves closing to keyCloser. The on/off check
 * and the stored command share readValue, where a missing key or value becomes empty text and so
 * counts as off. Text is widened on its way into the registry and narrowed on its way out.
 */
#include <windows.h>

#include "autostart/autostart.h"
#include "autostart/autostart_internal.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/win/wide.h"

namespace pellix::autostart {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"PellixFiles";

// Closes the key on every return path; a null key, as after a failed open, is left alone. A copy
// would close the same handle twice, so keep it as a plain local.
struct keyCloser {
  HKEY key = nullptr;
  ~keyCloser() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

std::string Where() {
  return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\PellixFiles";
}

namespace detail {

Error enable(const std::string& program, const std::vector<std::string>& args) {
  keyCloser k;
  // Opens the key when it exists and creates it otherwise, so a profile without a Run key works
  // too.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &k.key, nullptr);
  if (rc != ERROR_SUCCESS) return Win32Error("open the Run key", static_cast<unsigned long>(rc));
  std::wstring value = win::Widen(WindowsRunValue(program, args));
  // The size is in bytes and includes the terminating null: 10 characters give (10 + 1) * 2 = 22.
  rc = RegSetValueExW(k.key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Win32Error("set the Run value", static_cast<unsigned long>(rc));
  return Error();
}

namespace {

// The value's text; empty when the key or the value is missing.
Result<std::string> readValue() {
  keyCloser k;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k.key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::string();
  if (rc != ERROR_SUCCESS) return Win32Error("open the Run key", static_cast<unsigned long>(rc));
  DWORD type = 0, size = 0;
  // Without a buffer this call gives just the type and the size, so a wrong type is refused before
  // the text is read.
  rc = RegQueryValueExW(k.key, kValueName, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::string();
  if (rc != ERROR_SUCCESS) return Win32Error("read the Run value", static_cast<unsigned long>(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Error::New("the Run value is not a string");
  }
  // One character more than reported: 22 bytes give 12 characters, so 24 bytes are offered to the
  // second call.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(k.key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                        &got);
  // The value can be deleted between the two calls, which counts as missing. One that has outgrown
  // the buffer comes back as an error.
  if (rc == ERROR_FILE_NOT_FOUND) return std::string();
  if (rc != ERROR_SUCCESS) return Win32Error("read the Run value", static_cast<unsigned long>(rc));
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return win::Narrow(buf);
}

}  // namespace

Result<std::string> storedCommand() { return readValue(); }

std::string commandFor(const std::string& program, const std::vector<std::string>& args) {
  return WindowsRunValue(program, args);
}

Result<bool> enabled() {
  auto v = readValue();
  if (!v.ok()) return v.error();
  return !TrimSpace(*v).empty();
}

Error disable() {
  keyCloser k;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k.key);
  if (rc == ERROR_FILE_NOT_FOUND) return Error();
  if (rc != ERROR_SUCCESS) return Win32Error("open the Run key", static_cast<unsigned long>(rc));
  rc = RegDeleteValueW(k.key, kValueName);
  // A value that is already gone is the wanted result, so disabling twice succeeds.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_SUCCESS) return Error();
  return Win32Error("remove the Run value", static_cast<unsigned long>(rc));
}

}  // namespace detail
}  // namespace pellix::autostart
