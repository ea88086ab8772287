// RealFs for Windows. Every path goes through longPath first, so paths over
// the classic 260-character limit work; errors keep their Windows code so
// the error classes can recognise them through wrapping.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "fsx/errors.h"
#include "fsx/long_path.h"
#include "fsx/native_path.h"
#include "fsx/platform.h"
#include "fsx/real_fs_win.h"
#include "fsx/wide_win.h"
#include "fsx/win_attrs.h"

namespace pellix::fsx {

namespace detail {
PathStyle nativeStyle() { return PathStyle::kWindows; }
}  // namespace detail

// This wrapper and the path functions after it fix the style to kWindows, so callers of the public
// names don't pass a style, while the detail versions take it as an argument.
std::string JoinPath(std::string_view dir, std::string_view name) {
  return detail::joinPath(dir, name, detail::PathStyle::kWindows);
}
std::string ParentDir(std::string_view path) {
  return detail::parentDir(path, detail::PathStyle::kWindows);
}
std::string BaseName(std::string_view path) {
  return detail::baseName(path, detail::PathStyle::kWindows);
}
bool IsFullPath(std::string_view path) {
  return detail::isFullPath(path, detail::PathStyle::kWindows);
}
std::string FullPathExample() { return detail::fullPathExample(detail::PathStyle::kWindows); }

// Hands longPathWith a resolver that asks Windows for the full form of a path. The resolver
// returns an error instead of a partial path when either call fails.
std::string longPath(std::string_view path) {
  return longPathWith(path, [](std::string_view p) -> Result<std::string> {
    std::wstring w = Widen(p);
    // With a zero-sized buffer the call returns the length needed including the terminating null;
    // the second call returns the length without it. For C:\a, n is 5 and got is 4, so the resize
    // drops the null that would otherwise stay inside the string.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return Win32Error("GetFullPathNameW", GetLastError());
    std::wstring out(n, L'\0');
    DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    // A result of n or more means the path no longer fits the buffer, which can happen to a
    // relative path if the current directory changes between the two calls.
    if (got == 0 || got >= n) return Win32Error("GetFullPathNameW", GetLastError());
    out.resize(got);
    return Narrow(out);
  });
}

namespace {

std::wstring wpath(const std::string& path) { return Widen(longPath(path)); }

// The calling thread's last Windows error as the cause of a path error.
Error lastError(const char* op, const std::string& path) {
  // GetLastError is per thread and later API calls may overwrite it, so call this directly after
  // the failing call, before any cleanup or further lookup.
  return PathError(op, path, Win32Error(GetLastError()));
}


using win::ScopedHandle;

// A FindFirstFileW search that closes itself.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    // Search handles must be closed with FindClose, not CloseHandle, which is why ScopedHandle is
    // not used for them. Copying is deleted because two owners would close the same search twice.
    if (Valid()) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// Opens the item itself for reading its information: no read or write
// access, every sharing mode, folders allowed, reparse points not followed.
HANDLE openForInfo(const std::string& path) {
  // Zero access still allows attribute queries, and it lets the open succeed where asking for read
  // access would clash with another program's sharing mode.
  return CreateFileW(wpath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// Returns 0 both for an item without a reparse tag and for a failed query, so callers fall back to
// what the attributes alone tell them.
uint32_t reparseTagOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO ti{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) return 0;
  return ti.ReparseTag;
}

// The one place where raw Windows values become a FileInfo, shared by the handle and the path
// lookups so both report an item alike. The name is cut to its last part, so callers may pass the
// whole path.
FileInfo infoFrom(const std::string& path, DWORD attrs, uint32_t tag, uint64_t size, FILETIME mtime) {
  FileInfo info;
  info.name = BaseName(path);
  info.mode = detail::modeFromWinAttributes(attrs, tag);
  info.is_dir = (info.mode & kModeDir) != 0;
  // Folders report size 0 whatever Windows returned for them.
  info.size = info.is_dir ? 0 : static_cast<int64_t>(size);
  // FILETIME is a 64-bit count of 100-nanosecond ticks split into two halves. The high half must
  // be widened before the shift: high 1 and low 0 give 4294967296, while a 32-bit shift by 32
  // would be undefined.
  info.mod_time = detail::fromFileTime((static_cast<uint64_t>(mtime.dwHighDateTime) << 32) | mtime.dwLowDateTime);
  info.attributes = attrs;
  return info;
}

Result<FileInfo> statHandle(HANDLE h, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return lastError("stat", name);
  uint32_t tag = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(h) : 0;
  uint64_t size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  return infoFrom(name, bi.dwFileAttributes, tag, size, bi.ftLastWriteTime);
}

// An open file or folder that owns its handle. An invalid h_ marks the closed state, and each
// operation that uses the handle checks for it first; Name still works after Close.
class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}

  Error Close() override {
    if (!h_.Valid()) return Error::New("close " + name_ + ": file already closed");
    // Release empties h_ before CloseHandle runs, so the object counts as closed even if that call
    // fails, and a second Close returns an error instead of closing a handle value Windows may
    // have reused.
    if (!CloseHandle(h_.Release())) return lastError("close", name_);
    return Error();
  }
  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (!h_.Valid()) return closedError("read");
    // An empty buffer returns 0 here, because the zero-byte result of ReadFile would be taken for
    // the end of the file below.
    if (buf.empty()) return size_t{0};
    // ReadFile takes a 32-bit count. Without the cap of 1 GiB, a 4 GiB buffer would be cast to 0
    // and look like the end of the file. Callers must expect short reads.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h_.Get(), buf.data(), want, &got, nullptr)) {
      DWORD e = GetLastError();
      // A broken pipe means the writing end has closed, so it counts as a normal end of data, like
      // a successful read of zero bytes.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return Error::From(kErrEOF);
      return PathError("read", name_, Win32Error(e));
    }
    if (got == 0) return Error::From(kErrEOF);
    return static_cast<size_t>(got);
  }

  // Returns the new position from the start of the file, so an offset of 0 with kCurrent just asks
  // where the pointer is. Windows accepts a position past the end but fails on one before the
  // start.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (!h_.Valid()) return closedError("seek");
    DWORD method = whence == Whence::kStart ? FILE_BEGIN : whence == Whence::kCurrent ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER dist;
    dist.QuadPart = offset;
    LARGE_INTEGER now;
    if (!SetFilePointerEx(h_.Get(), dist, &now, method)) return lastError("seek", name_);
    return static_cast<int64_t>(now.QuadPart);
  }

  Result<FileInfo> Stat() override {
    if (!h_.Valid()) return closedError("stat");
    return statHandle(h_.Get(), name_);
  }

  // FlushFileBuffers needs a handle with write access, so this returns an error for a file opened
  // through Open or OpenNoFollow.
  Error Sync() override {
    if (!h_.Valid()) return closedError("sync");
    if (!FlushFileBuffers(h_.Get())) return lastError("sync", name_);
    return Error();
  }

  Error Truncate(int64_t size) override {
    if (!h_.Valid()) return closedError("truncate");
    // Setting the end of file through the handle information leaves the file pointer where it is,
    // whereas SetEndOfFile would need a seek first. After shrinking, the pointer may therefore lie
    // past the new end.
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(h_.Get(), FileEndOfFileInfo, &eof, sizeof eof)) return lastError("truncate", name_);
    return Error();
  }

  // Loops until the whole buffer is written, so success means done equals buf.size(). A 2.5 GiB
  // buffer goes out as 1, 1 and 0.5 GiB. If a later chunk fails, the caller gets just the error,
  // although earlier chunks are already in the file.
  Result<size_t> Write(std::span<const char> buf) override {
    if (!h_.Valid()) return closedError("write");
    size_t done = 0;
    while (done < buf.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!WriteFile(h_.Get(), buf.data() + done, chunk, &wrote, nullptr)) return lastError("write", name_);
      done += wrote;
    }
    return done;
  }

 private:
  Error closedError(const char* op) const {
    return Error::New(std::string(op) + " " + name_ + ": file already closed");
  }

  ScopedHandle h_;
  std::string name_;
};

Result<std::unique_ptr<File>> openFile(const std::string& path, DWORD access, DWORD disposition,
                                       DWORD flags) {
  // Delete sharing is left out, so while this handle is open other attempts to delete or rename
  // the file fail with a sharing violation. openAppend shares deletion for that reason.
  HANDLE h = CreateFileW(wpath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return std::unique_ptr<File>(std::make_unique<WinFile>(h, path));
}

// Holds no data of its own, so any instance can stand in for another; the work is done by Windows
// calls and the detail functions.
class WinFs final : public FS {
 public:
  Error Chmod(const std::string& path, FileMode mode) override {
    std::wstring p = wpath(path);
    DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return lastError("chmod", path);
    // Windows has one read-only flag, so of the whole mode just the owner write bit 0200 counts.
    // With attributes 0x21 (archive and read-only), mode 0644 gives 0x20, and mode 0444 leaves
    // 0x21 and returns without a write.
    DWORD want = (mode & 0200) ? (a & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (a | FILE_ATTRIBUTE_READONLY);
    if (want == a) return Error();
    if (!SetFileAttributesW(p.c_str(), want)) return lastError("chmod", path);
    return Error();
  }

  Error Chtimes(const std::string& path, TimePoint t) override {
    // Backup semantics let folders be opened too. The reparse flag is absent, so a symbolic link
    // is followed and its target gets the new time, whereas Chmod and Hide change the link itself.
    ScopedHandle h(CreateFileW(wpath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.Valid()) return lastError("chtimes", path);
    uint64_t ticks = detail::toFileTime(t);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // The null argument leaves the creation time alone; last access and last write both get t.
    if (!SetFileTime(h.Get(), nullptr, &ft, &ft)) return lastError("chtimes", path);
    return Error();
  }

  Result<std::unique_ptr<File>> CreateExcl(const std::string& path, FileMode mode) override {
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // CREATE_NEW checks and creates in one step, so two callers cannot both succeed for one path.
    // A read-only attribute affects later opens; this handle can still write.
    return openFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, attrs);
  }

  Result<uint64_t> DiskFree(const std::string& path) override {
    std::string dir = path;
    Result<FileInfo> info = Lstat(path);
    // GetDiskFreeSpaceExW wants a folder, so a file is replaced by its parent. If the lookup
    // fails, the path is used unchanged and the call below reports the error.
    if (info.ok() && !info->is_dir) dir = ParentDir(path);
    ULARGE_INTEGER avail{}, total{}, total_free{};
    std::wstring w = wpath(dir);
    if (!GetDiskFreeSpaceExW(w.c_str(), &avail, &total, &total_free)) {
      return Error::Wrap(Win32Error(GetLastError()), StrFormat("could not read free space on %s", dir.c_str()));
    }
    // This is the space available to the calling user, which can be less than total_free when
    // quotas apply.
    return static_cast<uint64_t>(avail.QuadPart);
  }

  Error Hide(const std::string& path) override {
    std::wstring p = wpath(path);
    DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return lastError("hide", path);
    if (a & FILE_ATTRIBUTE_HIDDEN) return Error();
    // The current attributes are passed along with the hidden bit, because SetFileAttributesW
    // replaces the whole set and would otherwise drop flags such as read-only.
    if (!SetFileAttributesW(p.c_str(), a | FILE_ATTRIBUTE_HIDDEN)) return lastError("hide", path);
    return Error();
  }

  FileID Identity(const std::string& path, const FileInfo&) override { return detail::identityWin(path); }

  Result<FileInfo> Lstat(const std::string& path) override { return detail::lstatWin(path); }

  // The mode is ignored; a new folder takes its security settings from its parent. An existing
  // item makes this fail, which MkdirAll handles.
  Error Mkdir(const std::string& path, FileMode) override {
    if (!CreateDirectoryW(wpath(path).c_str(), nullptr)) return lastError("mkdir", path);
    return Error();
  }

  Error MkdirAll(const std::string& path, FileMode mode) override {
    // Follows links, so a link to a folder counts as an existing folder. Anything else at the path
    // is an error, as no folder can be made there.
    Result<FileInfo> st = detail::statFollow(path);
    if (st.ok()) {
      if (st->is_dir) return Error();
      return PathError("mkdir", path, Win32Error(ERROR_DIRECTORY));
    }
    std::string parent = ParentDir(path);
    // These tests end the recursion where there is nothing left to create: no parent, a parent
    // equal to the path, the current folder, or a bare volume name. For C:\a\b the parent C:\a is
    // longer than its volume name C: (4 against 2), so it is created first.
    if (!parent.empty() && parent != path && parent != "." &&
        detail::volumeNameLength(parent, detail::PathStyle::kWindows) < parent.size()) {
      PELLIX_RETURN_IF_ERROR(MkdirAll(parent, mode));
    }
    Error err = Mkdir(path, mode);
    if (!err.ok()) {
      // Another thread or process may have created the folder since the first check. That counts
      // as success; otherwise the original Mkdir error is returned, not the one from this lookup.
      Result<FileInfo> again = Lstat(path);
      if (again.ok() && again->is_dir) return Error();
      return err;
    }
    return Error();
  }

  pathx::OS OS() override { return pathx::OS::kWindows; }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder, so Stat works on the result.
    // Links are followed here, unlike in OpenNoFollow.
    return openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
  }

  Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) override {
    return openFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  }

  Result<std::unique_ptr<File>> OpenNoFollow(const std::string& path) override {
    // A reparse point (a symbolic link, a junction) opens as itself, so the
    // status of the handle shows what was opened.
    PELLIX_ASSIGN_OR_RETURN(
        std::unique_ptr<File> f,
        openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    Result<FileInfo> st = f->Stat();
    if (!st.ok()) {
      (void)f->Close();
      return st.error();
    }
    if ((st->mode & kModeSymlink) != 0 || IsReparsePoint(*st)) {
      (void)f->Close();
      return PathError("open", path, Error::From(kErrNotPlainFile));
    }
    return f;
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    std::wstring pattern = Widen(longPath(JoinPath(path, "*")));
    WIN32_FIND_DATAW fd{};
    FindHandle h(FindFirstFileW(pattern.c_str(), &fd));
    if (!h.Valid()) {
      DWORD e = GetLastError();
      // An empty folder gives no entries at all (not even "." at a root).
      if (e == ERROR_FILE_NOT_FOUND) {
        // Tells an existing folder with no entries from a path that doesn't exist, which would
        // otherwise both end in the same error code.
        Result<FileInfo> st = Lstat(path);
        if (st.ok() && st->is_dir) return std::vector<DirEntry>{};
      }
      return PathError("open", path, Win32Error(e));
    }
    std::vector<DirEntry> out;
    // FindFirstFileW has already filled fd with the first entry, so the body runs before the first
    // FindNextFileW. The continue below still goes through the loop condition and moves on.
    do {
      std::string name = Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      // dwReserved0 holds the reparse tag just when the attribute is set; otherwise its content is
      // undefined and must not be used.
      uint32_t tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
      FileMode type = detail::modeFromWinAttributes(fd.dwFileAttributes, tag) & kModeType;
      out.push_back(DirEntry{std::move(name), (type & kModeDir) != 0, type});
    } while (FindNextFileW(h.Get(), &fd));
    // FindNextFileW returns false for both the end and a failure, so the code must be read before
    // another call changes it. On a real failure the entries gathered so far are dropped.
    DWORD e = GetLastError();
    if (e != ERROR_NO_MORE_FILES) return PathError("readdir", path, Win32Error(e));
    // Windows gives no fixed order across file systems, so sorting by bytes makes the result
    // repeatable; upper-case ASCII names come before lower-case ones.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Tries both deletions without looking up the type first, so the common cases take one or two
  // calls and the attributes are read just to explain a failure.
  Error Remove(const std::string& path) override {
    std::wstring p = wpath(path);
    if (DeleteFileW(p.c_str())) return Error();
    DWORD e = GetLastError();
    if (RemoveDirectoryW(p.c_str())) return Error();
    DWORD e1 = GetLastError();
    // Both failed: report the error of the call that fits the item. A
    // read-only file is made writable once and deleted, as a user's delete
    // would.
    if (e1 != e) {
      DWORD a = GetFileAttributesW(p.c_str());
      if (a == INVALID_FILE_ATTRIBUTES) {
        e = GetLastError();
      } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        e = e1;
      } else if (a & FILE_ATTRIBUTE_READONLY) {
        if (SetFileAttributesW(p.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
          if (DeleteFileW(p.c_str())) return Error();
          e = GetLastError();
          // The second delete failed too, so the read-only flag is put back. Its error was saved
          // first because this call may overwrite it.
          SetFileAttributesW(p.c_str(), a);
        }
      }
    }
    return PathError("remove", path, Win32Error(e));
  }

  Error RemoveAll(const std::string& path) override {
    if (path.empty()) return Error();
    Result<FileInfo> st = Lstat(path);
    // A missing item counts as removed, here and after each Remove below, so repeated calls and
    // items deleted meanwhile by others don't cause errors.
    if (!st.ok()) return IsNotExist(st.error()) ? Error() : st.error();
    if (!st->is_dir) {
      // Files, links and junctions go as themselves; a junction's target is
      // never entered.
      Error err = Remove(path);
      return IsNotExist(err) ? Error() : err;
    }
    // Keeps the first failure while the other entries are still tried, so as much as possible is
    // removed.
    Error first;
    Result<std::vector<DirEntry>> entries = ReadDir(path);
    if (entries.ok()) {
      for (const DirEntry& e : *entries) {
        Error err = RemoveAll(JoinPath(path, e.name));
        if (first.ok() && !err.ok()) first = err;
      }
    } else {
      first = entries.error();
    }
    Error err = Remove(path);
    // If the folder itself is gone, earlier errors no longer matter and the result is success. If
    // it remains, the first error below it explains more than the "not empty" that usually
    // follows.
    if (!err.ok() && !IsNotExist(err)) return first.ok() ? err : first;
    return Error();
  }

  Error RemoveEmptyDir(const std::string& path) override {
    // The type check gives a file a clear message. A folder that still has content is left alone,
    // since RemoveDirectoryW fails on it.
    PELLIX_ASSIGN_OR_RETURN(FileInfo st, Lstat(path));
    if (!st.is_dir) return Error::New("not a directory: " + path);
    if (!RemoveDirectoryW(wpath(path).c_str())) return lastError("remove", path);
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    // An existing target file is replaced, but not an existing folder. MOVEFILE_COPY_ALLOWED is
    // not set, so a move of a file to another volume fails instead of turning into a copy.
    if (!MoveFileExW(wpath(from).c_str(), wpath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      DWORD e = GetLastError();
      return LinkError("rename", from, to, Win32Error(e));
    }
    return Error();
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    return detail::renameNoReplaceWin(from, to);
  }

  // Both items must exist, because the volume serial numbers come from opened handles. Links are
  // not followed, so a link counts for the volume it is stored on.
  Result<bool> SameVolume(const std::string& a, const std::string& b) override {
    FileID ia = detail::identityWin(a);
    FileID ib = detail::identityWin(b);
    if (!ia.Valid() || !ib.Valid()) return Error::New("could not determine the volume of " + a);
    return ia.volume == ib.volume;
  }

  Error Trash(const std::string& path) override { return detail::trashWin(path); }
};

}  // namespace

std::unique_ptr<FS> NewRealFs() { return std::make_unique<WinFs>(); }

// Returns one shared instance, created on first use; C++ makes that initialisation thread-safe.
// NewRealFs gives the caller an object of its own instead.
FS& RealFs() {
  static WinFs* fs = new WinFs();  // never destroyed: usable during exit
  return *fs;
}

namespace detail {

Result<FileInfo> lstatWin(const std::string& path) {
  std::wstring p = wpath(path);
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  // Reads the attributes by path without following a link. A handle is opened below just for
  // reparse points, as this call doesn't report their tag; if that open fails, the tag stays 0 and
  // the lookup still succeeds.
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &fa)) return lastError("lstat", path);
  uint32_t tag = 0;
  if (fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ScopedHandle h(openForInfo(path));
    if (h.Valid()) tag = reparseTagOf(h.Get());
  }
  uint64_t size = (static_cast<uint64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
  return infoFrom(path, fa.dwFileAttributes, tag, size, fa.ftLastWriteTime);
}

// Returns an empty FileID on failure, so callers must check Valid() before comparing. Hard links
// to one file give the same volume and index.
FileID identityWin(const std::string& path) {
  ScopedHandle h(openForInfo(path));
  if (!h.Valid()) return FileID{};
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h.Get(), &bi)) return FileID{};
  return FileID{bi.dwVolumeSerialNumber,
                (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow};
}

Error renameNoReplaceWin(const std::string& from, const std::string& to) {
  // With no flags, MoveFileExW fails if the target exists, so the check and the move are one
  // operation and no separate existence test is needed.
  if (MoveFileExW(wpath(from).c_str(), wpath(to).c_str(), 0)) return Error();
  DWORD e = GetLastError();
  // ERROR_ALREADY_EXISTS and ERROR_FILE_EXISTS both land in the
  // already-exists class through the code table.
  return LinkError("rename", from, to, Win32Error(e));
}

// Unlike lstatWin, this describes the target of a link, as the open lacks
// FILE_FLAG_OPEN_REPARSE_POINT. A link whose target is missing gives an error.
Result<FileInfo> statFollow(const std::string& path) {
  ScopedHandle h(CreateFileW(wpath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return lastError("stat", path);
  return statHandle(h.Get(), path);
}

Result<std::unique_ptr<File>> openAppend(const std::string& path, FileMode bits) {
  // Append-only access makes every write land at the end, also when another
  // process appends too; the sharing lets readers in and lets the other
  // program rotate the file while this handle is open.
  DWORD attrs = (bits & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_READ_ATTRIBUTES is there so Stat works on the handle. Data access is limited to
  // appending, so Read and Truncate on the returned file fail.
  HANDLE h = CreateFileW(wpath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return std::unique_ptr<File>(std::make_unique<WinFile>(h, path));
}

// Does nothing on Windows and reports success, so callers shared with other platforms need no
// special case; success here doesn't mean anything was flushed.
Error syncDir(const std::string&) { return Error(); }

}  // namespace detail
}  // namespace pellix::fsx
