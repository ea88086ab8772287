// The Recycle Bin, through the shell. Success only when the shell reports
// no error and no aborted operation and the item is verifiably gone; in
// every other case the item is left where it is and kErrNoTrash is
// returned.
//
// With FOF_ALLOWUNDO and FOF_NOCONFIRMATION the shell silently deletes for
// good what it cannot recycle: items on network shares and removable media
// (no Recycle Bin there), items larger than the bin, or every item when the
// user turned recycling off. So only items on fixed drives are handed to
// it, and FOF_WANTNUKEWARNING makes the shell ask the user before it would
// destroy anything rather than recycle it; a declined prompt comes back as
// an aborted operation, and the item stays.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "base/os_error.h"
#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/real_fs_win.h"
#include "fsx/wide_win.h"

namespace pellix::fsx::detail {
namespace {

// Paths this long (bytes) are beyond what the shell's delete can recycle;
// it would fail or, on some systems, delete without recycling.
constexpr size_t kShellPathLimit = 260;

Result<std::string> absolutePath(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return PathError("GetFullPathNameW", path, Win32Error(GetLastError()));
  std::wstring out(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return PathError("GetFullPathNameW", path, Win32Error(GetLastError()));
  out.resize(got);
  return Narrow(out);
}

// Whether the volume holding the path is a fixed drive, the only kind with
// a Recycle Bin.
bool onFixedDrive(const std::string& abs) {
  std::wstring w = Widen(abs);
  std::wstring root(w.size() + 2, L'\0');
  if (!GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  root.resize(wcslen(root.c_str()));
  return GetDriveTypeW(root.c_str()) == DRIVE_FIXED;
}

}  // namespace

Error trashWin(const std::string& path) {
  PELLIX_ASSIGN_OR_RETURN(std::string abs, absolutePath(path));
  if (Result<FileInfo> st = lstatWin(abs); !st.ok()) return st.error();
  if (abs.size() >= kShellPathLimit) return Error::From(kErrNoTrash);

  if (!onFixedDrive(abs)) return Error::From(kErrNoTrash);

  std::wstring from = Widen(abs);
  from.push_back(L'\0');
  from.push_back(L'\0');  // the list ends with an empty entry
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI |
               FOF_WANTNUKEWARNING;
  int rc = SHFileOperationW(&op);
  std::string name = BaseName(abs);
  if (rc != 0) {
    return Error::From(kErrNoTrash, StrFormat("could not move %s to the Recycle Bin (shell error %d): %s",
                                              name.c_str(), rc, kErrNoTrash.text));
  }
  if (!op.fAnyOperationsAborted && IsNotExist(lstatWin(abs).error())) return Error();
  return Error::From(kErrNoTrash);
}

}  // namespace pellix::fsx::detail
