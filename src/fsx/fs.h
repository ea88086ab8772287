// The file-system interface the sync engine works through.
//
// The engine never touches the disk directly: every operation on the user's
// files goes through FS, and every open file through File. RealFs is the
// production implementation (one per platform); MemFs and FsWrapper in
// fsx/testing are the test stand-ins, kept honest by one contract suite.
//
// Paths handed to FS are absolute local paths in the platform's own form
// (backslash separators on Windows). Every implementation is safe to call
// from any number of threads at once.
#ifndef PELLIX_FSX_FS_H_
#define PELLIX_FSX_FS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pathx/path.h"

namespace pellix::fsx {

// The identity of a local file or folder, stable across renames on one
// volume: the volume serial number (device on POSIX) and the file index
// (inode on POSIX). The zero FileID means that no identity is available.
struct FileID {
  uint64_t volume = 0;
  uint64_t index = 0;

  // True when either field is non-zero.
  bool Valid() const { return volume != 0 || index != 0; }
  // True only when both identities are valid and both fields match; a zero
  // identity never matches anything, not even another zero identity.
  bool Equal(const FileID& o) const {
    return Valid() && o.Valid() && volume == o.volume && index == o.index;
  }
};

// The mode word: permission bits in the low 9 bits, type bits on top (the
// same layout as Go's fs.FileMode, so values read the same everywhere).
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType = kModeDir | kModeSymlink | kModeDevice |
                                      kModeNamedPipe | kModeSocket |
                                      kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

// Windows file attribute bits this layer looks at.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

using TimePoint = std::chrono::system_clock::time_point;

// What Lstat and File::Stat report about one item.
struct FileInfo {
  std::string name;  // the base name
  int64_t size = 0;  // bytes
  TimePoint mod_time{};
  FileMode mode = 0;
  bool is_dir = false;
  // The Windows attributes word the status call produced; absent when the
  // platform has no such data (POSIX, and MemFs unless a test sets it).
  std::optional<uint32_t> attributes;
  // The item's identity when the status call gave it at no extra cost
  // (POSIX: device and inode), so that Identity need not ask again; zero
  // otherwise.
  FileID ident;

  // Modification time in nanoseconds since 1970-01-01 UTC.
  int64_t MtimeNano() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(mod_time.time_since_epoch()).count();
  }
  bool IsRegular() const { return (mode & kModeType) == 0; }
};

// True when any type bit other than the directory bit is set: links,
// devices, pipes, sockets and irregular items. Plain files and folders are
// not special.
bool IsSpecial(const FileInfo& info);
// True when the information carries Windows attribute data with the reparse
// point bit set (junctions and other reparse points that are not reported as
// symbolic links). False without attribute data.
bool IsReparsePoint(const FileInfo& info);

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  FileMode type = 0;  // the type bits of the item (kModeType subset)
};

enum class Whence { kStart, kCurrent, kEnd };

// End of file, as File::Read reports it.
inline constexpr Sentinel kErrEOF{"EOF"};
// A link, reparse point or other item stands where a plain file is wanted.
inline constexpr Sentinel kErrNotPlainFile{"not a plain file"};

// An open file. Not safe for concurrent use of one object; different File
// objects are independent. Destroying an open File closes it.
class File {
 public:
  virtual ~File() = default;
  // Closes the file; later calls fail. Closing twice fails harmlessly.
  virtual Error Close() = 0;
  // The path the file was opened with.
  virtual const std::string& Name() const = 0;
  // Reads up to buf.size() bytes; returns how many were read (at least one
  // when buf is not empty). At end of file fails with kErrEOF.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Moves the file position; returns the new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Status of the open file itself (of what the handle refers to, whatever
  // the path now names).
  virtual Result<FileInfo> Stat() = 0;
  // Flushes written data to stable storage.
  virtual Error Sync() = 0;
  // Sets the file's size.
  virtual Error Truncate(int64_t size) = 0;
  // Writes all of buf at the current position; returns buf.size() or fails.
  virtual Result<size_t> Write(std::span<const char> buf) = 0;

  Result<size_t> Write(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
  Result<size_t> Write(const char* s) { return Write(std::string_view(s)); }
  Result<size_t> Write(const std::string& s) { return Write(std::string_view(s)); }
};

// The file-system interface. Error classes are those of fsx/errors.h:
// "not-exist class" means IsNotExist(err), and so on.
class FS {
 public:
  virtual ~FS() = default;

  // Changes the permission bits. On Windows only the read-only attribute
  // follows the owner-write bit.
  virtual Error Chmod(const std::string& path, FileMode mode) = 0;
  // Sets both access and modification time.
  virtual Error Chtimes(const std::string& path, TimePoint t) = 0;
  // Creates and opens read-write; fails in the already-exists class when the
  // path exists (whatever it is, links included).
  virtual Result<std::unique_ptr<File>> CreateExcl(const std::string& path, FileMode mode) = 0;
  // Bytes available to the calling user on the volume holding the path (a
  // file path counts as its folder).
  virtual Result<uint64_t> DiskFree(const std::string& path) = 0;
  // Sets the hidden attribute on Windows; nothing elsewhere (a leading dot
  // already hides an item there).
  virtual Error Hide(const std::string& path) = 0;
  // The item's identity, zero when it cannot be read. Never fails.
  virtual FileID Identity(const std::string& path, const FileInfo& info) = 0;
  // Status of the item itself, never following a link or reparse point. A
  // missing item fails in the not-exist class.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates one folder; an existing item fails in the already-exists class.
  virtual Error Mkdir(const std::string& path, FileMode mode) = 0;
  // Creates the folder and any missing parents; an existing folder is fine.
  virtual Error MkdirAll(const std::string& path, FileMode mode) = 0;
  // The naming rules of this file system.
  virtual pathx::OS OS() = 0;
  // Opens read-only. A missing item fails in the not-exist class.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Opens an existing file read-write without creating it and without moving
  // to its end (the caller seeks).
  virtual Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) = 0;
  // Opens read-only like Open, but never through a link or reparse point
  // at the path itself: such an item fails matching kErrNotPlainFile, and
  // what it leads to is not opened. The check is made on what was opened,
  // so an item swapped in after the caller's own status call is refused as
  // well; folders above the path are followed as Open follows them. Other
  // items that are not plain files (a pipe, a device) open without blocking
  // where the platform opens them at all: the caller checks File::Stat. A
  // missing item fails in the not-exist class.
  virtual Result<std::unique_ptr<File>> OpenNoFollow(const std::string& path) = 0;
  // The folder's entries sorted by name (bytewise), without "." and "..".
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Deletes one file or one empty folder (a link itself, never its target).
  // A missing item fails in the not-exist class.
  virtual Error Remove(const std::string& path) = 0;
  // Deletes a folder tree without following links; a missing path is fine.
  virtual Error RemoveAll(const std::string& path) = 0;
  // Deletes the path only if it is an empty folder. Not a folder fails with
  // "not a directory: <path>"; a folder that is not empty fails with the
  // platform's error and nothing is removed.
  virtual Error RemoveEmptyDir(const std::string& path) = 0;
  // Renames, replacing an existing target file. A missing source fails in
  // the not-exist class.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Renames only when the target does not exist; never overwrites. An
  // existing target fails in the already-exists class and leaves both items
  // untouched; a missing source fails in the not-exist class. Never copies
  // across volumes.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Whether both items lie on one volume.
  virtual Result<bool> SameVolume(const std::string& a, const std::string& b) = 0;
  // Moves the item to the system's trash (the Recycle Bin on Windows).
  // Success only when the item is verifiably gone from its place; on any
  // error the item is still there. Never deletes permanently: when no trash
  // can take the item, fails matching kErrNoTrash.
  virtual Error Trash(const std::string& path) = 0;
};

// The production file system of this platform. Stateless and thread-safe.
std::unique_ptr<FS> NewRealFs();
// A shared RealFs for code that needs one without being handed one.
FS& RealFs();

// Native path text helpers (backslash and slash both separate on Windows;
// only slash elsewhere).
//
// dir + separator + name; name alone when dir is empty.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder holding the item, cleaned ("." when the path has no
// separator; the root itself for an item in the root; trailing separators
// ignored).
std::string ParentDir(std::string_view path);
// Everything after the last separator (trailing separators ignored).
std::string BaseName(std::string_view path);
// The absolute path of the sync path p ("/"-separated) under the folder
// root: root itself for the empty path, else root joined with p in this
// platform's separators, cleaned lexically.
std::string AbsOf(std::string_view root, std::string_view p);
// Whether the path stands on its own: "/..." on POSIX; "C:\..." or
// "\\server\share..." on Windows. A relative path would be taken
// against whatever folder the program happens to run in.
bool IsFullPath(std::string_view path);
// A full folder path in this platform's form ("/home/you/Pellix Files"),
// for messages that ask for one.
std::string FullPathExample();

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_FS_H_
