// RealFs for Linux: the same contract as the Windows implementation, by
// POSIX means. Identity is the device and inode; renames that must not
// replace use renameat2(RENAME_NOREPLACE); the trash is the freedesktop.org
// trash (trash_posix.cc).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/os_error.h"
#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/native_path.h"
#include "fsx/platform.h"
#include "fsx/real_fs_posix.h"

#ifndef RENAME_NOREPLACE
// For headers that lack the name. The number goes straight to the kernel, so it has to be the
// kernel's own value for the flag.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace pellix::fsx {

namespace detail {
// Tells the shared path code which rules apply here; the functions below pass the same style by
// hand.
PathStyle nativeStyle() { return PathStyle::kPosix; }
}  // namespace detail

std::string JoinPath(std::string_view dir, std::string_view name) {
  return detail::joinPath(dir, name, detail::PathStyle::kPosix);
}
std::string ParentDir(std::string_view path) {
  return detail::parentDir(path, detail::PathStyle::kPosix);
}
std::string BaseName(std::string_view path) {
  return detail::baseName(path, detail::PathStyle::kPosix);
}
bool IsFullPath(std::string_view path) {
  return detail::isFullPath(path, detail::PathStyle::kPosix);
}
std::string FullPathExample() { return detail::fullPathExample(detail::PathStyle::kPosix); }

namespace detail {

// Turns a raw status into the portable form, for paths and open handles alike. Only the nine
// permission bits are kept, so set-id and sticky bits do not appear in the mode. A regular file
// adds no type bit, which is why callers can test for a plain file with (mode & kModeType) == 0.
FileInfo infoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = BaseName(path);
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are added before the cast, so the time is cut only once, to whatever
  // TimePoint can hold.
  info.mod_time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  FileMode m = static_cast<FileMode>(st.st_mode & 0777);
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    case S_IFREG: break;
    default: m |= kModeIrregular; break;
  }
  info.mode = m;
  info.is_dir = (st.st_mode & S_IFMT) == S_IFDIR;
  // Taken from the same status call as the rest, so Identity can answer later without asking the
  // system again.
  info.ident = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return info;
}

Result<struct stat> lstatRaw(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, ErrnoError(errno));
  return st;
}

int renameNoReplaceRaw(const char* from, const char* to) {
  // Through the system call, so an older C library without the wrapper
  // still gets the flag.
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// Tries the kernel's own refusal to replace first, because it checks and renames in one step.
Error renameNoReplace(const std::string& from, const std::string& to) {
  if (renameNoReplaceRaw(from.c_str(), to.c_str()) == 0) return Error();
  int e = errno;
  // These three can mean that the kernel or the file system does not know the call or the flag.
  // Any other error, such as EEXIST, is the real answer. EINVAL also comes from moving a folder
  // into itself, as "d" to "d/x"; the fallback's rename() then refuses that again.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return LinkError("rename", from, to, ErrnoError(e));
  return renameNoReplaceFallback(from, to);
}

Error renameNoReplaceFallback(const std::string& from, const std::string& to) {
  // The file system refuses the flag. A file moves by link + unlink: link()
  // fails when the target exists, so nothing can be replaced.
  Result<struct stat> st = lstatRaw(from);
  if (!st.ok()) return LinkError("rename", from, to, st.error());
  // The status did not follow links, and link() on Linux does not either, so a symbolic link is
  // moved as itself.
  if (!S_ISDIR(st->st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      int le = errno;
      return LinkError("rename", from, to, ErrnoError(le));
    }
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // away again, so a failed move leaves the file where it was. errno is saved first because the
    // second unlink may overwrite it.
    if (::unlink(from.c_str()) != 0) {
      int ue = errno;
      (void)::unlink(to.c_str());
      return LinkError("rename", from, to, ErrnoError(ue));
    }
    return Error();
  }
  // Folders cannot be hard-linked. rename() never replaces a file or a
  // folder that has entries with a folder (ENOTDIR, ENOTEMPTY), so the only
  // thing a racing writer could lose here is an empty folder created between
  // this check and the rename.
  if (::lstat(to.c_str(), &*st) == 0) {
    // Made up here so that a taken name gives the same error for folders as link() gives for
    // files.
    return LinkError("rename", from, to, ErrnoError(EEXIST));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int re = errno;
    return LinkError("rename", from, to, ErrnoError(re));
  }
  return Error();
}

}  // namespace detail

namespace {

// Owns one descriptor, where -1 means closed; each operation that uses it tests for that first.
// The destructor closes without reporting, so a caller who must know whether the data arrived has
// to call Sync and Close itself.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override { (void)Close(); }

  Error Close() override {
    if (fd_ < 0) return Error::New("close " + name_ + ": file already closed");
    int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor can close the
    // number again once the system has given it to another file.
    fd_ = -1;
    // Linux closes the descriptor even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, ErrnoError(errno));
    return Error();
  }
  const std::string& Name() const override { return name_; }

  // Makes one successful read at most and may return less than the buffer holds. The end of the
  // file is the error kErrEOF, not a count of 0. That is why an empty buffer is answered before
  // the call: its 0 would look like the end.
  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return closedError("read");
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Error::From(kErrEOF);
      if (errno != EINTR) return PathError("read", name_, ErrnoError(errno));
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_ < 0) return closedError("seek");
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (r < 0) return PathError("seek", name_, ErrnoError(errno));
    return static_cast<int64_t>(r);
  }

  Result<FileInfo> Stat() override {
    if (fd_ < 0) return closedError("stat");
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return PathError("stat", name_, ErrnoError(errno));
    return detail::infoFromStat(name_, st);
  }

  Error Sync() override {
    if (fd_ < 0) return closedError("sync");
    if (::fsync(fd_) != 0) return PathError("sync", name_, ErrnoError(errno));
    return Error();
  }

  Error Truncate(int64_t size) override {
    if (fd_ < 0) return closedError("truncate");
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return PathError("truncate", name_, ErrnoError(errno));
    return Error();
  }

  // Goes on until everything is written: if the system takes 4 of 10 bytes, the next call starts
  // at byte 4 with 6 left. After an error the caller does not learn how much went out, so the
  // file's content must be taken as incomplete.
  Result<size_t> Write(std::span<const char> buf) override {
    if (fd_ < 0) return closedError("write");
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", name_, ErrnoError(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  Error closedError(const char* op) const {
    return Error::New(std::string(op) + " " + name_ + ": file already closed");
  }

  int fd_;
  std::string name_;
};

// Shared by the opening calls that need no special error handling. O_CLOEXEC keeps the descriptor
// out of programs started later. The mode matters only with O_CREAT, and the umask is taken off
// it.
Result<std::unique_ptr<File>> openFile(const std::string& path, int flags, mode_t mode,
                                       const char* op) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError(op, path, ErrnoError(errno));
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

// DT_UNKNOWN lands in the default branch. Some file systems give it for every entry, so ReadDir
// replaces the result by a status call.
FileMode typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return kModeDir;
    case DT_LNK: return kModeSymlink;
    case DT_BLK: return kModeDevice;
    case DT_CHR: return kModeDevice | kModeCharDevice;
    case DT_FIFO: return kModeNamedPipe;
    case DT_SOCK: return kModeSocket;
    case DT_REG: return 0;
    default: return kModeIrregular;
  }
}

// Deletes everything inside the open folder dfd, never following links.
Error removeContents(int dfd, const std::string& path) {
  // On success the stream owns dfd and closedir closes it, so the caller must not use or close it
  // again. Only on failure is it closed by hand.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return PathError("open", path, ErrnoError(e));
  }
  Error first;
  // The names are gathered before anything is deleted, so that removing entries cannot disturb the
  // reading of the same folder.
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st{};
      // If the status fails, the entry counts as no folder, and the unlink below finds out what is
      // there.
      if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  for (const auto& [name, is_dir] : entries) {
    std::string child = JoinPath(path, name);
    if (is_dir) {
      // Opened relative to the handle of its parent and without following links, so a folder
      // swapped for a link after the listing is not entered.
      int cfd = ::openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0) {
        Error err = removeContents(cfd, child);
        if (first.ok() && !err.ok()) first = err;
      }
      // Tried even when the folder could not be opened, since an empty one can still be removed.
      // ENOENT is fine: the entry is gone, as wanted. The loop carries on after an error, so as
      // much as possible is deleted while the first error is kept.
      if (::unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
        first = PathError("remove", child, ErrnoError(errno));
      }
    } else if (::unlinkat(dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT) {
      int e = errno;
      // The entry may have turned into a folder since it was listed.
      if (e == EISDIR) {
        int cfd = ::openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // An error inside is dropped because the next call decides: if the folder can be removed,
        // nothing was left in it.
        if (cfd >= 0) (void)removeContents(cfd, child);
        if (::unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) == 0) continue;
        e = errno;
      }
      if (first.ok()) first = PathError("remove", child, ErrnoError(e));
    }
  }
  ::closedir(d);
  return first;
}

// Has no fields, so one object can serve all callers. Methods save errno wherever another system
// call comes before its use, since that call may overwrite it.
class PosixFs final : public FS {
 public:
  Error Chmod(const std::string& path, FileMode mode) override {
    // Passes the set-id and sticky bits too, unlike the creating calls, which take only 0777.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return PathError("chmod", path, ErrnoError(errno));
    return Error();
  }

  // Splits the time into whole seconds and nanoseconds, of which the second must lie between 0 and
  // 999999999. Division rounds towards zero, so times before 1970 need a correction: -1.5 s gives
  // -1 and -500000000, which becomes -2 and 500000000.
  Error Chtimes(const std::string& path, TimePoint t) override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts[0].tv_nsec < 0) {
      ts[0].tv_nsec += 1000000000;
      ts[0].tv_sec -= 1;
    }
    // The access time is set to the same moment as the modification time.
    ts[1] = ts[0];
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return PathError("chtimes", path, ErrnoError(errno));
    return Error();
  }

  Result<std::unique_ptr<File>> CreateExcl(const std::string& path, FileMode mode) override {
    // O_EXCL makes the check and the creation one step, and a link at the path counts as taken
    // even when it leads nowhere.
    return openFile(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 0777), "open");
  }

  Result<uint64_t> DiskFree(const std::string& path) override {
    std::string dir = path;
    struct stat st{};
    // A link is not followed, so it is measured by the folder it lies in. A path that does not
    // exist is kept as it is, and statvfs then reports the error.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = ParentDir(path);
    struct statvfs vfs{};
    if (::statvfs(dir.c_str(), &vfs) != 0) {
      return Error::Wrap(ErrnoError(errno),
                         StrFormat("could not read free space on %s", dir.c_str()));
    }
    // f_bavail: the blocks an unprivileged user may use, not the reserve.
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  }

  // Succeeds without doing anything, so portable callers need no special case.
  Error Hide(const std::string&) override { return Error(); }

  FileID Identity(const std::string& path, const FileInfo& info) override {
    // The status call that produced info already read it.
    if (info.ident.Valid()) return info.ident;
    struct stat st{};
    // Failure is an invalid FileID rather than an error, so callers have to test Valid() before
    // they compare.
    if (::lstat(path.c_str(), &st) != 0) return FileID{};
    return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    PELLIX_ASSIGN_OR_RETURN(struct stat st, detail::lstatRaw(path));
    return detail::infoFromStat(path, st);
  }

  Error Mkdir(const std::string& path, FileMode mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return PathError("mkdir", path, ErrnoError(errno));
    return Error();
  }

  // Works upwards until it finds a folder that exists, then makes the missing ones on the way
  // back: with only "/a" there, "/a/b/c" makes "/a/b" first and then "/a/b/c". Each new folder
  // gets the mode, less the umask; one that exists keeps its rights. stat follows links, so a link
  // to a folder counts as a folder.
  Error MkdirAll(const std::string& path, FileMode mode) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error();
      return PathError("mkdir", path, ErrnoError(ENOTDIR));
    }
    std::string parent = ParentDir(path);
    // Stops the climb where no parent is left: an empty one, the current folder, or a path that is
    // its own parent, as the root is.
    if (!parent.empty() && parent != path && parent != ".") {
      PELLIX_RETURN_IF_ERROR(MkdirAll(parent, mode));
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) {
      int e = errno;
      // Made by someone else in the meantime, or "a/b/." style paths.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
      return PathError("mkdir", path, ErrnoError(e));
    }
    return Error();
  }

  pathx::OS OS() override { return pathx::OS::kLinux; }

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    return openFile(path, O_RDONLY, 0, "open");
  }

  Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) override {
    return openFile(path, O_RDWR, 0600, "open");
  }

  Result<std::unique_ptr<File>> OpenNoFollow(const std::string& path) override {
    // O_NOFOLLOW refuses a link at the path with ELOOP; O_NONBLOCK keeps a
    // pipe swapped in after the caller's check from hanging the open.
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
    // Saved because the lstat below may overwrite it.
    int e = errno;
    Error cause = ErrnoError(e);
    // ELOOP also comes from a loop among the folders above the path; only
    // a link at the path itself is "not a plain file".
    struct stat st{};
    if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      cause = Error::Wrap(cause, kErrNotPlainFile, kErrNotPlainFile.text);
    }
    return PathError("open", path, cause);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return PathError("open", path, ErrnoError(errno));
    std::vector<DirEntry> out;
    errno = 0;
    for (;;) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // has to be zero before each call.
      errno = 0;
      dirent* de = ::readdir(d);
      if (!de) {
        int e = errno;
        if (e != 0) {
          ::closedir(d);
          return PathError("readdir", path, ErrnoError(e));
        }
        break;
      }
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      FileMode type = typeOfDirent(de->d_type);
      // The type has to come from a status call here. It does not follow links, so a link is still
      // listed as one.
      if (de->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        type = detail::infoFromStat(name, st).mode & kModeType;
      }
      out.push_back(DirEntry{std::move(name), (type & kModeDir) != 0, type});
    }
    ::closedir(d);
    // The system gives entries in no fixed order. Sorting compares bytes, so "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Tries both calls instead of looking first, so there is no gap between check and removal. A
  // folder with entries fails twice, with EISDIR and then ENOTEMPTY, and the second is reported.
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Error();
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return Error();
    int e1 = errno;
    // Report the error of the call that fits the item: rmdir's when the item
    // is a folder (unlink of a folder says EISDIR), unlink's otherwise.
    if (e1 != ENOTDIR) e = e1;
    return PathError("remove", path, ErrnoError(e));
  }

  // A missing path counts as success, also when it vanishes during the work. A link is removed
  // itself and its target stays.
  Error RemoveAll(const std::string& path) override {
    if (path.empty()) return Error();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();
      return PathError("remove", path, ErrnoError(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, ErrnoError(errno));
      return Error();
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, ErrnoError(errno));
    Error err = removeContents(fd, path);
    // The last rmdir decides. If the folder is gone, errors met inside no longer matter; if it is
    // not, the first of them says more than a bare ENOTEMPTY.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return err.ok() ? PathError("remove", path, ErrnoError(errno)) : err;
    }
    return Error();
  }

  Error RemoveEmptyDir(const std::string& path) override {
    PELLIX_ASSIGN_OR_RETURN(struct stat st, detail::lstatRaw(path));
    // Never deletes what is inside: rmdir refuses a folder with entries. The check gives files and
    // links a clear message of their own.
    if (!S_ISDIR(st.st_mode)) return Error::New("not a directory: " + path);
    if (::rmdir(path.c_str()) != 0) return PathError("remove", path, ErrnoError(errno));
    return Error();
  }

  // Replaces a file at the target in one step, which ReplaceFile builds on; RenameNoReplace is for
  // targets that must survive.
  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      return LinkError("rename", from, to, ErrnoError(e));
    }
    return Error();
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    return detail::renameNoReplace(from, to);
  }

  Result<bool> SameVolume(const std::string& a, const std::string& b) override {
    // The blank FileInfo makes Identity ask the system. Links are not followed, so a link belongs
    // to the volume it lies on, not to that of its target.
    FileID ia = Identity(a, FileInfo{});
    FileID ib = Identity(b, FileInfo{});
    if (!ia.Valid() || !ib.Valid()) return Error::New("could not determine the volume of " + a);
    return ia.volume == ib.volume;
  }

  Error Trash(const std::string& path) override { return detail::trash(path); }
};

}  // namespace

std::unique_ptr<FS> NewRealFs() { return std::make_unique<PosixFs>(); }

FS& RealFs() {
  // Made on the first call; the language guarantees that this happens once even when several
  // threads arrive together.
  static PosixFs* fs = new PosixFs();  // never destroyed: usable during exit
  return *fs;
}

namespace detail {

// Fails for a link that leads nowhere, which is how EnsurePrivateDir tells it from a link to a
// folder.
Result<FileInfo> statFollow(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, ErrnoError(errno));
  return infoFromStat(path, st);
}

Result<std::unique_ptr<File>> openAppend(const std::string& path, FileMode bits) {
  // With O_APPEND the system moves to the end and writes in one step. O_CREAT without O_EXCL
  // accepts an existing file, whose rights stay as they are.
  return openFile(path, O_WRONLY | O_APPEND | O_CREAT, static_cast<mode_t>(bits & 0777), "open");
}

Error syncDir(const std::string& path) {
  // An empty path stands for the current folder, the parent of a bare file name.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  int rc = ::fsync(fd);
  // Kept before the close can change it; it has a meaning only when rc is not 0.
  int e = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename stands regardless.
  if (rc != 0 && e != EINVAL && e != ENOTSUP) return PathError("sync", path, ErrnoError(e));
  return Error();
}

}  // namespace detail
}  // namespace pellix::fsx
