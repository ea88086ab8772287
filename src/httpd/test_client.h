// Test helpers: raw loopback connections that send what no HTTP client
// would (half a request, headers that never end) and tell when the server
// has closed them, and a plain blocking request. Header-only, for the tests
// of the servers built on httpd.
#ifndef PELLIX_HTTPD_TEST_CLIENT_H_
#define PELLIX_HTTPD_TEST_CLIENT_H_

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "testsupport/wait.h"

namespace pellix::httpd::testing {

// One connection to 127.0.0.1:port. Not thread-safe.
class RawConnection {
 public:
  RawConnection(boost::asio::io_context& io, int port) : socket_(io) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                    ec);
    ok_ = !ec;
  }

  bool ok() const { return ok_; }

  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // True when the server has closed the connection (end of stream or a
  // reset); whatever the server sent before is dropped. Does not wait.
  bool Closed() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    char buf[4096];
    for (;;) {
      size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
      if (ec) return true;
      if (n == 0) return false;
    }
  }

  // Waits up to `limit` for the server to close the connection.
  bool ClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::WaitUntil([&] { return Closed(); }, limit);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool ok_ = false;
};

struct Answer {
  bool ok = false;  // a whole answer arrived
  int status = 0;
  std::string body;
  boost::beast::http::response<boost::beast::http::string_body> message;
};

// Sends `request` as it stands on a new connection and reads one answer.
inline Answer Fetch(int port, std::string_view request) {
  boost::asio::io_context io;
  RawConnection c(io, port);
  Answer a;
  if (!c.ok() || !c.Send(request)) return a;
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  boost::beast::http::read(c.socket(), buf, a.message, ec);
  if (ec) return a;
  a.ok = true;
  a.status = static_cast<int>(a.message.result_int());
  a.body = a.message.body();
  return a;
}

}  // namespace pellix::httpd::testing

#endif  // PELLIX_HTTPD_TEST_CLIENT_H_
