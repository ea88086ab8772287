// The freedesktop.org trash: the home trash when the item is on its device,
// else the volume's ".Trash/$uid" (only when ".Trash" is a real, sticky
// folder) or ".Trash-$uid". The "info/<name>.trashinfo" record is written
// create-exclusive before the item moves, so no two items ever share a name,
// and the item moves with a rename that never replaces. When no trash can
// take the item it stays where it is: nothing is ever deleted here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/native_path.h"
#include "fsx/real_fs_posix.h"

namespace pellix::fsx::detail {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// RFC 2396 escaping of the original path, keeping "/" and the unreserved
// characters, as the trash format asks.
std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += StrFormat("%%%02X", c);
    }
  }
  return out;
}

// A real folder (not a link) owned by this user.
bool isOwnFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// Creates the folder (0700) when missing and checks it is this user's real
// folder.
Error ensureOwnFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", path, ErrnoError(errno));
  if (!isOwnFolder(path)) return Error::New(path + " is not a folder of this user");
  return Error();
}

// The home trash's parents ($XDG_DATA_HOME and up) may be ordinary folders
// or links; only the trash folder itself must be this user's own.
Error ensureOwnFolderAll(const std::string& path) {
  PELLIX_RETURN_IF_ERROR(RealFs().MkdirAll(parentDir(path, PathStyle::kPosix), 0700));
  return ensureOwnFolder(path);
}

// The highest folder above the item on the item's device: its mount point.
std::string mountTop(const std::string& dir, dev_t dev) {
  std::string cur = dir;
  while (cur != "/") {
    std::string up = parentDir(cur, PathStyle::kPosix);
    struct stat st{};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = up;
  }
  return cur;
}

std::string deletionDate() {
  time_t now = ::time(nullptr);
  struct tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The trash-internal name for the i-th try, short enough that
// "<name>.trashinfo" fits a file name.
std::string trashName(const std::string& name, int i) {
  std::string base = name;
  if (base.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return i == 1 ? base : StrFormat("%s.%d", base.c_str(), i);
}

struct Candidate {
  std::string dir;       // the trash folder (holding files/ and info/)
  std::string relative;  // the original path as the record stores it
};

enum class Outcome { kMoved, kNext, kFailed };

// Tries one trash folder. kNext: this trash cannot take the item (the
// reason is in *why); kFailed: the rename failed for the item itself.
Outcome tryTrash(const Candidate& c, const std::string& abs, dev_t dev, Error* why) {
  std::string files = joinPath(c.dir, "files", PathStyle::kPosix);
  std::string info = joinPath(c.dir, "info", PathStyle::kPosix);
  for (const std::string& d : {files, info}) {
    if (Error err = ensureOwnFolder(d); !err.ok()) {
      *why = err;
      return Outcome::kNext;
    }
  }
  struct stat st{};
  if (::stat(files.c_str(), &st) != 0 || st.st_dev != dev) {
    *why = Error::New(files + " is on another volume");
    return Outcome::kNext;
  }
  std::string name = baseName(abs, PathStyle::kPosix);
  std::string record = "[Trash Info]\nPath=" + escapePath(c.relative) +
                       "\nDeletionDate=" + deletionDate() + "\n";
  for (int i = 1; i < 10000; ++i) {
    std::string tn = trashName(name, i);
    std::string info_path = joinPath(info, tn + ".trashinfo", PathStyle::kPosix);
    int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *why = PathError("open", info_path, ErrnoError(errno));
      return Outcome::kNext;
    }
    bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
                   ::fsync(fd) == 0;
    written = (::close(fd) == 0) && written;
    if (!written) {
      *why = PathError("write", info_path, ErrnoError(errno));
      ::unlink(info_path.c_str());
      return Outcome::kNext;
    }
    std::string target = joinPath(files, tn, PathStyle::kPosix);
    Error err = renameNoReplace(abs, target);
    if (err.ok()) return Outcome::kMoved;
    ::unlink(info_path.c_str());
    if (IsExist(err)) continue;  // a stray item without a record holds the name
    *why = err;
    std::optional<NativeCode> code = err.Code();
    if (code && code->domain == NativeCode::Domain::kErrno && code->value == EXDEV) return Outcome::kNext;
    return Outcome::kFailed;
  }
  *why = Error::New("no free name in " + files);
  return Outcome::kNext;
}

}  // namespace

std::string homeTrashDir() {
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    std::string home = env("HOME");
    if (home.empty()) return std::string();
    data = joinPath(home, ".local/share", PathStyle::kPosix);
  }
  return joinPath(data, "Trash", PathStyle::kPosix);
}

Error trash(const std::string& path) { return trashWith(path, TrashPlaces{homeTrashDir(), "", false}); }

Error trashWith(const std::string& path, const TrashPlaces& places) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Error::Wrap(ErrnoError(errno), "getcwd");
    abs = joinPath(cwd, abs, PathStyle::kPosix);
  }
  abs = cleanPath(abs, PathStyle::kPosix);
  struct stat st{};
  if (::lstat(abs.c_str(), &st) != 0) return PathError("lstat", abs, ErrnoError(errno));
  std::string name = baseName(abs, PathStyle::kPosix);
  // The folder holding the item, with links resolved, decides the volume;
  // the item itself is never followed.
  char real[PATH_MAX];
  if (!::realpath(parentDir(abs, PathStyle::kPosix).c_str(), real)) return PathError("realpath", abs, ErrnoError(errno));
  std::string parent = real;
  std::string item = joinPath(parent, name, PathStyle::kPosix);

  std::vector<Candidate> candidates;
  if (!places.home_trash.empty()) {
    // The home trash takes items from its own device only; its folder is
    // created on first use.
    std::string probe = places.home_trash;
    struct stat hst{};
    while (::stat(probe.c_str(), &hst) != 0 && probe != "/" && probe != ".") {
      probe = parentDir(probe, PathStyle::kPosix);
    }
    if (::stat(probe.c_str(), &hst) == 0 && hst.st_dev == st.st_dev) {
      candidates.push_back({places.home_trash, item});
    }
  }
  if (!places.no_topdir) {
    std::string top = places.topdir.empty() ? mountTop(parent, st.st_dev) : places.topdir;
    std::string rel = item.substr(top == "/" ? 1 : std::min(item.size(), top.size() + 1));
    std::string uid = std::to_string(::getuid());
    std::string shared = joinPath(top, ".Trash", PathStyle::kPosix);
    struct stat sst{};
    if (::lstat(shared.c_str(), &sst) == 0 && S_ISDIR(sst.st_mode) && (sst.st_mode & S_ISVTX)) {
      candidates.push_back({joinPath(shared, uid, PathStyle::kPosix), rel});
    }
    candidates.push_back({joinPath(top, ".Trash-" + uid, PathStyle::kPosix), rel});
  }

  Error why;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // Only the home trash may need its parents made; a volume's trash
    // folder sits directly in the volume's top folder.
    Error ready = i == 0 && c.dir == places.home_trash ? ensureOwnFolderAll(c.dir) : ensureOwnFolder(c.dir);
    if (!ready.ok()) {
      why = ready;
      continue;
    }
    Outcome o = tryTrash(c, item, st.st_dev, &why);
    if (o == Outcome::kNext) continue;
    if (o == Outcome::kFailed) {
      return Error::Wrap(why, kErrNoTrash, StrFormat("could not move %s to the trash", name.c_str()));
    }
    // Moved: the item must be gone from its place. Something new there is
    // another item, not ours.
    struct stat now{};
    if (::lstat(abs.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return Error();
    }
    return Error::From(kErrNoTrash, StrFormat("could not move %s to the trash: %s", name.c_str(),
                                              kErrNoTrash.text));
  }
  std::string text = StrFormat("could not move %s to the trash: %s", name.c_str(), kErrNoTrash.text);
  if (!why.ok()) text += " (" + why.Text() + ")";
  return Error::From(kErrNoTrash, text);
}

}  // namespace pellix::fsx::detail
