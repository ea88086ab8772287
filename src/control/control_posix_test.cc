// Handshake files that are not private, by POSIX permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "control/control.h"
#include "control/control_test_util.h"
#include "control/control_internal.h"

namespace pellix::control {
namespace {

using testing::RecordingCommands;
using testing::TempDir;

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
