// Test helper: a raw TCP connection to 127.0.0.1, for requests no HTTP
// client would send (half a request line, headers that never end). One
// implementation per system.
#ifndef PELLIX_CONTROL_TEST_SOCKET_H_
#define PELLIX_CONTROL_TEST_SOCKET_H_

#include <cstdint>
#include <string>

namespace pellix::control::testing {

class RawConnection {
 public:
  // Connects at once; ok() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until the server closes the connection, for up to 30 seconds;
  // true when it closed it.
  bool ClosedByServer();

 private:
  int64_t fd_ = -1;
};

}  // namespace pellix::control::testing

#endif  // PELLIX_CONTROL_TEST_SOCKET_H_
