/*
 * Raw TCP client for tests, on Winsock. The constructor starts Winsock, connects and keeps the
 * socket in fd_, which stays at -1 on failure; the other methods turn it back into a SOCKET. The
 * header winsock2.h has to come before windows.h, which otherwise may bring in the older winsock.h
 * with clashing declarations.
 */
#include <winsock2.h>
#include <windows.h>

#include <chrono>

#include "control/test_socket.h"

namespace pellix::control::testing {
namespace {

// The class stores the socket as int64_t, so its shared header needs no Winsock types.
SOCKET sock(int64_t fd) { return static_cast<SOCKET>(fd); }

// Winsock must be started once per process; the HTTP library does the same
// in its own files, and the calls are counted.
struct winsockStarted {
  winsockStarted() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
};

}  // namespace

RawConnection::RawConnection(int port) {
  // A function's static is built once, even with several threads, and here before the first socket
  // call, which would fail without it.
  static winsockStarted started;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return;
  }
  // Windows takes this timeout as a DWORD in milliseconds, not as a timeval.
  DWORD ms = 30000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  fd_ = static_cast<int64_t>(s);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
}

bool RawConnection::Send(const std::string& bytes) {
  return ::send(sock(fd_), bytes.data(), static_cast<int>(bytes.size()), 0) ==
         static_cast<int>(bytes.size());
}

bool RawConnection::ClosedByServer() {
  char buf[512];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int n = ::recv(sock(fd_), buf, sizeof buf, 0);
    if (n == 0) return true;
    // Running into the receive timeout means the server kept the connection open; another error,
    // such as a reset, counts as closed.
    if (n < 0) return ::WSAGetLastError() != WSAETIMEDOUT;
  }
  return false;
}

}  // namespace pellix::control::testing
