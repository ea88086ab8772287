/*
 * Makes and judges the folder that holds the program's own files, then writes and reads single
 * files there, through RealFs unless the caller passes an FS. Writing rests on one step, a create
 * that fails when the name is taken; replacing is the same write to a sibling name followed by a
 * rename. Reading checks the type by path and again through the open handle, because the path may
 * come to name something else in between. No state is kept between calls.
 */
#include "fsx/private_file.h"

#include "base/crypto.h"
#include "fsx/errors.h"
#include "fsx/platform.h"

namespace pellix::fsx {
namespace {

// 8 random bytes as 16 lower-case hex digits.
Result<std::string> randomSuffix() {
  PELLIX_ASSIGN_OR_RETURN(std::string raw, RandomString(8));
  return HexEncode(raw);
}

bool isShortcut(const FileInfo& info) {
  return (info.mode & kModeSymlink) != 0 || IsReparsePoint(info);
}

}  // namespace

Result<std::string> EnsurePrivateDir(const std::string& folder) {
  if (folder.empty()) return Error::New("no folder was given");
  FS& fs = RealFs();
  Error made = fs.MkdirAll(folder, 0700);
  // Lstat looks at the name itself, so a link to a folder shows up here as a link even when
  // MkdirAll was content with it.
  Result<FileInfo> st = fs.Lstat(folder);
  // A folder that could not be made because something else holds its name
  // (a file, a link leading nowhere) is judged below; any other failure is
  // returned as it is.
  if (!made.ok() && (!st.ok() || st->is_dir)) return made;
  if (!st.ok()) return st.error();
  const FileInfo& info = *st;
  if (isShortcut(info)) {
    // Only here is the link followed: a folder behind it earns the warning, while a failed status
    // or another kind of target falls through to the error.
    Result<FileInfo> target = detail::statFollow(folder);
    if (target.ok() && target->is_dir) {
      return folder +
             " is a shortcut to somewhere else. Pellix Files will use it, but check that "
             "only you can read what it points at.";
    }
    return PathError("open", folder, Error::From(kErrNotPrivate));
  }
  if (info.is_dir) return std::string();
  return PathError("open", folder, Error::From(kErrNotPrivate));
}

Error SecureFile(const std::string& path, FileMode bits) {
  Error err = RealFs().Chmod(path, bits);
  if (IsNotExist(err)) return Error();
  return err;
}

std::string SecureExistingFiles(const std::string& folder, const std::vector<std::string>& names) {
  FS& fs = RealFs();
  for (const std::string& name : names) {
    std::string path = JoinPath(folder, name);
    Result<FileInfo> info = fs.Lstat(path);
    if (!info.ok()) continue;
    // Narrower than isShortcut: the symbolic link bit alone counts, other reparse points pass.
    if (info->mode & kModeSymlink) {
      return path + " is a shortcut, not a file. Pellix Files will not use it; move it out of the way.";
    }
  }
  return std::string();
}

Error WriteNewFile(FS& fs, const std::string& path, std::string_view data, FileMode bits) {
  PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.CreateExcl(path, bits));
  // Holds the earliest error. Close runs whatever happened before, and its own error counts only
  // when write and flush went well.
  Error first;
  if (Result<size_t> n = f->Write(data); !n.ok()) first = n.error();
  if (first.ok()) first = f->Sync();
  Error closed = f->Close();
  if (first.ok()) first = closed;
  if (!first.ok()) {
    (void)fs.Remove(path);
    return first;
  }
  return Error();
}

Error WriteNewFile(const std::string& path, std::string_view data, FileMode bits) {
  return WriteNewFile(RealFs(), path, data, bits);
}

Error ReplaceFile(const std::string& path, std::string_view data, FileMode bits) {
  PELLIX_ASSIGN_OR_RETURN(std::string suffix, randomSuffix());
  // "token" becomes "token.<16 hex digits>.tmp", in the same folder because a rename cannot cross
  // volumes.
  std::string tmp = path + "." + suffix + ".tmp";
  PELLIX_RETURN_IF_ERROR(WriteNewFile(tmp, data, bits));
  FS& fs = RealFs();
  if (Error err = fs.Rename(tmp, path); !err.ok()) {
    (void)fs.Remove(tmp);
    return err;
  }
  // The rename is done; a failure to flush the folder leaves the new content
  // in place, so it is reported but nothing is undone.
  return detail::syncDir(ParentDir(path));
}

Result<std::string> ReadRegularFile(FS& fs, const std::string& path, size_t limit) {
  PELLIX_ASSIGN_OR_RETURN(FileInfo info, fs.Lstat(path));
  // A plain file has no type bit set, so this refuses folders, pipes and devices as well as links.
  if (isShortcut(info) || (info.mode & kModeType) != 0) {
    return PathError("open", path, Error::From(kErrNotPlainFile));
  }
  PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.OpenNoFollow(path));
  Result<FileInfo> now = f->Stat();
  if (!now.ok()) {
    (void)f->Close();
    return now.error();
  }
  if (isShortcut(*now) || (now->mode & kModeType) != 0) {
    (void)f->Close();
    return PathError("read", path, Error::From(kErrNotPlainFile));
  }
  std::string out;
  out.resize(limit);
  size_t got = 0;
  // Read may hand over less than was asked for, so the loop runs until the limit or the end of the
  // file. With a limit of 0 it is skipped, but both checks above have still been made.
  while (got < limit) {
    Result<size_t> n = f->Read(std::span<char>(out.data() + got, limit - got));
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) break;
      (void)f->Close();
      return n.error();
    }
    got += *n;
  }
  out.resize(got);
  (void)f->Close();
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  return ReadRegularFile(RealFs(), path, limit);
}

Result<std::unique_ptr<File>> OpenAppend(const std::string& path, FileMode bits) {
  return detail::openAppend(path, bits);
}

}  // namespace pellix::fsx
