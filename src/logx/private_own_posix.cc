// Private-folder protection for builds without the file system layer.
#include <errno.h>
#include <sys/stat.h>

#include "base/os_error.h"
#include "logx/log_file.h"

namespace pellix::logx::detail {
namespace {

inline constexpr Sentinel kErrNotPrivate{"the folder cannot be used to keep private files"};

Error mkdirAll(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return Error();
  size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    PELLIX_RETURN_IF_ERROR(mkdirAll(folder.substr(0, slash)));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + folder, errno);
  return Error();
}

}  // namespace

Error ensurePrivateDir(const std::string& folder) {
  PELLIX_RETURN_IF_ERROR(mkdirAll(folder));
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return ErrnoError("lstat " + folder, errno);
  if (S_ISLNK(st.st_mode)) {
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  } else if (S_ISDIR(st.st_mode)) {
    return Error();
  }
  return Error::Wrap(Error::From(kErrNotPrivate), "open " + folder);
}

Error securePrivateFile(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return ErrnoError("chmod " + path, errno);
  return Error();
}

}  // namespace pellix::logx::detail
