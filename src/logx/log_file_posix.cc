#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/os_error.h"
#include "logx/log_file.h"

namespace pellix::logx::detail {
namespace {

class posixLogFile : public logFile {
 public:
  explicit posixLogFile(int fd) : fd_(fd) {}
  ~posixLogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int64_t Write(std::string_view data, Error* err) override {
    int64_t done = 0;
    while (done < static_cast<int64_t>(data.size())) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - static_cast<size_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        *err = ErrnoError("write log", errno);
        break;
      }
      done += n;
    }
    return done;
  }

  int64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
  }

  Error Close() override {
    if (fd_ < 0) return Error();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return ErrnoError("close log", errno);
    return Error();
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<logFile>> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  return std::unique_ptr<logFile>(new posixLogFile(fd));
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from + " -> " + to, errno);
  return Error();
}

std::string folderOf(const std::string& path) {
  size_t i = path.rfind('/');
  if (i == std::string::npos) return std::string();
  if (i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace pellix::logx::detail
