// Connections that never finish a request, and handshake files that are
// not private, on POSIX sockets and permission bits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "control/control.h"
#include "control/control_test_util.h"
#include "control/control_internal.h"

namespace pellix::control {
namespace {

using testing::RecordingCommands;
using testing::TempDir;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits until the server closes the connection; true when it did in time.
bool closedByServer(int fd) {
  char buf[512];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

class ControlPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Serve(dir_.Path(), "/r", "1", cmds_).value();
    hs_ = DecodeHandshake(detail::readFile(dir_.Path() + "/control.json").value())
              .value();
  }
  TempDir dir_;
  RecordingCommands cmds_;
  std::unique_ptr<Server> server_;
  Handshake hs_;
};

// Half a request line, or the headers of a command whose body never
// arrives: the server drops the connection, runs nothing, and keeps
// answering others meanwhile.
TEST_F(ControlPosixTest, SlowAndHalfOpenConnections) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(hs_.port) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"half a request line", "POST /pau"},
      {"headers never finished", "POST /pause HTTP/1.1\r\n" + host},
      {"body never finished", "POST /pause HTTP/1.1\r\n" + host + "X-Pellix-Control: " +
                                  hs_.secret + "\r\nContent-Length: 10\r\n\r\nabc"},
  };
  // All at once, so the server has them all open while others are served.
  std::vector<int> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(hs_.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), ssize_t(c.sent.size()));
    }
  }
  Result<std::unique_ptr<Client>> other = Client::Dial(dir_.Path());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other.value()->Call("/status").ok());
  for (size_t i = 0; i < fds.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(closedByServer(fds[i]));
    ::close(fds[i]);
  }
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

TEST_F(ControlPosixTest, HandshakeFileMustBePrivate) {
  std::string path = dir_.Path() + "/control.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Client::Dial(dir_.Path()).ok());

  // Readable by others: whoever could read it knows the secret.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Result<std::unique_ptr<Client>> c = Client::Dial(dir_.Path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "pellix-files is not running");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // Replaced by a link to a file that looks right.
  std::string elsewhere = dir_.Path() + "/elsewhere.json";
  std::filesystem::rename(path, elsewhere);
  std::filesystem::create_symlink(elsewhere, path);
  c = Client::Dial(dir_.Path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "pellix-files is not running");
  EXPECT_EQ(cmds_.changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellix::control
