// The Recycle Bin, through the shell. Success only when the shell reports
// no error and no aborted operation and the item is verifiably gone; in
// every other case the item is left where it is and kErrNoTrash is
// returned, so a failed recycle never becomes a permanent delete.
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
  if (n == 0) return Win32Error("GetFullPathNameW " + path, GetLastError());
  std::wstring out(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return Win32Error("GetFullPathNameW " + path, GetLastError());
  out.resize(got);
  return Narrow(out);
}

}  // namespace

Error trashWin(const std::string& path) {
  PELLIX_ASSIGN_OR_RETURN(std::string abs, absolutePath(path));
  if (Result<FileInfo> st = lstatWin(abs); !st.ok()) return st.error();
  if (abs.size() >= kShellPathLimit) return Error::From(kErrNoTrash);

  std::wstring from = Widen(abs);
  from.push_back(L'\0');
  from.push_back(L'\0');  // the list ends with an empty entry
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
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
