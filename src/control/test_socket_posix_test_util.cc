/*
 * Raw TCP client for tests, on POSIX sockets. The constructor either connects or leaves fd_ at -1,
 * and the destructor closes only a connected socket. Send and ClosedByServer use fd_ unchecked, so
 * a test asks ok() first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "control/test_socket.h"

namespace pellix::control::testing {

RawConnection::RawConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  // Without this limit recv could block forever, as the loop in ClosedByServer looks at its
  // deadline only between reads.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool RawConnection::Send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the test process. A partial send also counts as false.
  return ::send(static_cast<int>(fd_), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawConnection::ClosedByServer() {
  char buf[512];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(static_cast<int>(fd_), buf, sizeof buf, 0);
    if (n == 0) return true;
    // A timeout means the connection is still open. Other errors, such as a reset, count as
    // closed, and an interrupted read is tried again.
    if (n < 0 && errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

}  // namespace pellix::control::testing
