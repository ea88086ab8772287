// The few file operations the log needs, one implementation per platform
// (log_file_posix.cc, log_file_win.cc), and the private-folder protection,
// taken from the file system layer when the build has it.
#ifndef PELLIX_LOGX_LOG_FILE_H_
#define PELLIX_LOGX_LOG_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::logx::detail {

// A file open for appending. Not thread-safe: the Logger's lock guards it.
class logFile {
 public:
  virtual ~logFile() = default;
  // Appends all of data; returns the number of bytes written (which may be
  // short on failure) and the error.
  virtual int64_t Write(std::string_view data, Error* err) = 0;
  // The current length of the file, or 0 when it cannot be read.
  virtual int64_t Size() = 0;
  virtual Error Close() = 0;
};

// Opens path for appending, creating it with permissions 0600. Other
// processes may read the file and it may be renamed while open.
Result<std::unique_ptr<logFile>> openAppend(const std::string& path);

// Renames from onto to, replacing an existing file.
Error renameReplace(const std::string& from, const std::string& to);

// The folder part of a file path ("" when it has none).
std::string folderOf(const std::string& path);

// Creates the folder and its parents private (0700) and checks that it is a
// folder (a shortcut to a folder is accepted).
Error ensurePrivateDir(const std::string& folder);
// Gives the file owner-only permissions (0600); a missing file is fine.
Error securePrivateFile(const std::string& path);

}  // namespace pellix::logx::detail

#endif  // PELLIX_LOGX_LOG_FILE_H_
