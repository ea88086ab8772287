#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/wide.h"
#include "folder_link_test_util.h"

namespace pellix::engine::testing {
namespace {

void putWord(std::vector<char>& buf, size_t at, uint16_t v) { std::memcpy(&buf[at], &v, 2); }

}  // namespace

// A junction is an empty folder carrying a mount-point reparse record: the
// target in the kernel's form ("\??\C:\...") and as it is shown.
Error MakeFolderLink(const std::string& link, const std::string& target) {
  std::wstring wlink = win::Widen(link);
  std::wstring shown = win::Widen(target);
  for (wchar_t& c : shown) {
    if (c == L'/') c = L'\\';
  }
  std::wstring kernel = L"\\??\\" + shown;
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) {
    return Win32Error("CreateDirectoryW", GetLastError());
  }
  win::ScopedHandle h(CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) {
    DWORD err = GetLastError();
    RemoveDirectoryW(wlink.c_str());
    return Win32Error("CreateFileW", err);
  }
  const size_t kernel_bytes = kernel.size() * sizeof(wchar_t);
  const size_t shown_bytes = shown.size() * sizeof(wchar_t);
  // Tag, data length, reserved; then the four offsets and lengths; then both
  // names, each followed by a NUL.
  const size_t data = 8 + kernel_bytes + 2 + shown_bytes + 2;
  std::vector<char> buf(8 + data, 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buf[0], &tag, 4);
  putWord(buf, 4, static_cast<uint16_t>(data));
  putWord(buf, 8, 0);
  putWord(buf, 10, static_cast<uint16_t>(kernel_bytes));
  putWord(buf, 12, static_cast<uint16_t>(kernel_bytes + 2));
  putWord(buf, 14, static_cast<uint16_t>(shown_bytes));
  std::memcpy(&buf[16], kernel.data(), kernel_bytes);
  std::memcpy(&buf[16 + kernel_bytes + 2], shown.data(), shown_bytes);
  DWORD got = 0;
  if (!DeviceIoControl(h.Get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                       nullptr, 0, &got, nullptr)) {
    DWORD err = GetLastError();
    h = win::ScopedHandle();
    RemoveDirectoryW(wlink.c_str());
    return Win32Error("FSCTL_SET_REPARSE_POINT", err);
  }
  return Error();
}

}  // namespace pellix::engine::testing
