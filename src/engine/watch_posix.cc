// The notifier on Linux: one inotify instance for all folders, read by a
// thread of its own that waits on the instance and on an eventfd that Close
// uses to stop it.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/os_error.h"
#include "base/thread_annotations.h"
#include "engine/watch.h"

namespace pellix::engine {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make Add fail if dir has meanwhile become a file or a link;
// IN_EXCL_UNLINK silences files that are deleted but still open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// paths_ turns the wd of an inotify event back into a folder path: Add fills it on the caller's
// thread, and dispatch reads it on the reader's thread and drops an entry when its watch ends. The
// sink runs on the reader's thread, so it must not call Close, which joins that thread.
class InotifyNotifier : public Notifier {
 public:
  InotifyNotifier(int fd, int stop_fd, NotifierSink sink) : fd_(fd), stop_fd_(stop_fd), sink_(std::move(sink)) {
    // Started in the body, once the members that read uses are set up.
    reader_ = std::jthread([this] { read(); });
  }
  ~InotifyNotifier() override { Close(); }

  Error Add(const std::string& dir) override {
    int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      // Saved first, since building the message may change errno.
      int e = errno;
      Error err = ErrnoError("watch " + dir, e);
      // ENOSPC is inotify's way of saying max_user_watches is used up.
      if (e == ENOSPC) return Error::Wrap(err, kErrWatchLimit, "watch " + dir);
      return err;
    }
    std::lock_guard<std::mutex> g(mu_);
    // An inode that is already watched gives back its old wd, so this replaces the path held for
    // it.
    paths_[wd] = dir;
    return Error();
  }

  void Close() override {
    std::lock_guard<std::mutex> serial(close_mu_);
    if (fd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;
    // Joined before the descriptors are closed: the reader still polls them, and a freed number
    // could be reused for another file.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(stop_fd_);
    fd_ = stop_fd_ = -1;
  }

 private:
  void read() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        sink_(NotifierEvent{NotifierEvent::Kind::kError, "", false, ErrnoError("wait for changes", errno)});
        return;
      }
      // Tested before the read, so changes still pending at a stop are dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        sink_(NotifierEvent{NotifierEvent::Kind::kError, "", false, ErrnoError("read changes", errno)});
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // len includes the NUL padding after the name: with a 16-byte header and len 16, off moves
        // from 0 to 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        dispatch(*ev);
      }
    }
  }

  void dispatch(const inotify_event& ev) {
    // An overflow event has wd -1 and belongs to no folder, so it must be caught before the
    // lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      sink_(NotifierEvent{NotifierEvent::Kind::kError, "", false,
                          Error::New("the system's queue of change notifications overflowed")});
      return;
    }
    std::string dir;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      dir = it->second;
      if (ev.mask & IN_IGNORED) paths_.erase(it);
    }
    if (ev.mask & IN_IGNORED) {
      sink_(NotifierEvent{NotifierEvent::Kind::kGone, dir, false, Error()});
      return;
    }
    if (ev.mask & IN_MOVE_SELF) {
      // The watch would go on reporting under the old path: drop it; the
      // parent's "moved to" adds the folder at its new place.
      inotify_rm_watch(fd_, ev.wd);
    }
    // Events about the folder itself carry no name; the folder's own path is reported then.
    std::string path = ev.len > 0 ? dir + "/" + ev.name : dir;
    const bool created = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    sink_(NotifierEvent{NotifierEvent::Kind::kChange, std::move(path), created, Error()});
  }

  int fd_;
  int stop_fd_;
  NotifierSink sink_;
  std::mutex close_mu_;
  std::mutex mu_;
  std::unordered_map<int, std::string> paths_ PELLIX_GUARDED_BY(mu_);
  std::jthread reader_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewSystemNotifier(NotifierSink sink) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return ErrnoError("start watching for changes", errno);
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    // Built before the close below, which may change errno.
    Error err = ErrnoError("start watching for changes", errno);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Notifier>(new InotifyNotifier(fd, stop_fd, std::move(sink)));
}

}  // namespace pellix::engine
