#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "fsx/private_file.h"

namespace pellix::fsx {

PrivateDirCheck MakeDirPrivate(const std::string& folder) {
  // Through one handle opened without following a link, so that the folder
  // judged is the folder changed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  PrivateDirCheck out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    const std::string open_to_others =
        folder + " can be opened by other people on this computer, and Pellix Files ";
    if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) {
      // Someone else's folder, or one meant to be shared: changing its
      // rights would take it away from the others who rely on it.
      out.warning = open_to_others +
                    "cannot make it private because it is not a folder of your own. Pellix Files "
                    "will use it, but choose a settings folder that only you can open.";
    } else if (::fchmod(fd, st.st_mode & 07700) != 0) {
      out.warning = open_to_others + "could not make it private: " + ErrnoError(errno).Text() +
                    ". Pellix Files will use it, but change it so that only you can open it.";
    } else {
      out.tightened = true;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace pellix::fsx
