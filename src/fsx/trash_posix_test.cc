// The freedesktop.org trash: where items go, and that they never go away
// for good when no trash can take them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/private_file.h"
#include "fsx/real_fs_posix.h"
#include "fsx/test_support_test_util.h"
#include "testsupport/temp_dir.h"

namespace pellix::fsx {
namespace {

class Trash : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }
  std::string Read(const std::string& path) {
    Result<std::string> r = ReadRegularFile(path, 4096);
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  std::string uid_ = std::to_string(getuid());
};

TEST_F(Trash, HomeTrashTakesTheItemWithItsRecord) {
  std::string home = JoinPath(P("data"), "Trash");
  detail::TrashPlaces places{home, "", true};
  ASSERT_TRUE(WriteNewFile(P("a b%.txt"), "one", 0600).ok());
  ASSERT_TRUE(detail::trashWith(P("a b%.txt"), places).ok());
  EXPECT_TRUE(IsNotExist(RealFs().Lstat(P("a b%.txt")).error()));
  EXPECT_EQ(Read(JoinPath(home, "files/a b%.txt")), "one");
  std::string info = Read(JoinPath(home, "info/a b%.txt.trashinfo"));
  std::string escaped = "Path=" + dir_ + "/a%20b%25.txt\n";
  EXPECT_TRUE(HasPrefix(info, "[Trash Info]\n" + escaped + "DeletionDate=")) << info;
  // A second item of the same name gets a name of its own.
  ASSERT_TRUE(WriteNewFile(P("a b%.txt"), "two", 0600).ok());
  ASSERT_TRUE(detail::trashWith(P("a b%.txt"), places).ok());
  EXPECT_EQ(Read(JoinPath(home, "files/a b%.txt")), "one");
  EXPECT_EQ(Read(JoinPath(home, "files/a b%.txt.2")), "two");
  EXPECT_TRUE(RealFs().Lstat(JoinPath(home, "info/a b%.txt.2.trashinfo")).ok());
}

TEST_F(Trash, AStrayItemInTheTrashIsNeverOverwritten) {
  std::string home = JoinPath(P("data"), "Trash");
  ASSERT_TRUE(RealFs().MkdirAll(JoinPath(home, "files"), 0700).ok());
  ASSERT_TRUE(RealFs().MkdirAll(JoinPath(home, "info"), 0700).ok());
  ASSERT_TRUE(WriteNewFile(JoinPath(home, "files/x"), "stray", 0600).ok());  // no record
  ASSERT_TRUE(WriteNewFile(P("x"), "mine", 0600).ok());
  ASSERT_TRUE(detail::trashWith(P("x"), detail::TrashPlaces{home, "", true}).ok());
  EXPECT_EQ(Read(JoinPath(home, "files/x")), "stray");
  EXPECT_EQ(Read(JoinPath(home, "files/x.2")), "mine");
  EXPECT_TRUE(IsNotExist(RealFs().Lstat(JoinPath(home, "info/x.trashinfo")).error()));
}

TEST_F(Trash, VolumeTrashFolders) {
  std::string top = P("vol");
  ASSERT_TRUE(RealFs().MkdirAll(JoinPath(top, "sub"), 0700).ok());
  // Without a sticky ".Trash" the user's own ".Trash-<uid>" is used, with a
  // path relative to the volume's top folder.
  ASSERT_TRUE(RealFs().Mkdir(JoinPath(top, ".Trash"), 0777).ok());
  ASSERT_TRUE(WriteNewFile(JoinPath(top, "sub/f"), "f", 0600).ok());
  ASSERT_TRUE(detail::trashWith(JoinPath(top, "sub/f"), detail::TrashPlaces{"", top, false}).ok());
  std::string own = JoinPath(top, ".Trash-" + uid_);
  EXPECT_EQ(Read(JoinPath(own, "files/f")), "f");
  EXPECT_TRUE(HasPrefix(Read(JoinPath(own, "info/f.trashinfo")), "[Trash Info]\nPath=sub/f\n"));
  // A sticky ".Trash" holds a folder per user.
  ASSERT_EQ(chmod(JoinPath(top, ".Trash").c_str(), 01777), 0);
  ASSERT_TRUE(WriteNewFile(JoinPath(top, "sub/g"), "g", 0600).ok());
  ASSERT_TRUE(detail::trashWith(JoinPath(top, "sub/g"), detail::TrashPlaces{"", top, false}).ok());
  EXPECT_EQ(Read(JoinPath(top, ".Trash/" + uid_ + "/files/g")), "g");
}

TEST_F(Trash, NoUsableTrashLeavesTheItem) {
  std::string top = P("vol");
  ASSERT_TRUE(RealFs().MkdirAll(top, 0700).ok());
  // The home trash's name is taken by a file; the volume's trash folders
  // are a file and a link that leads elsewhere, neither of which may be
  // used.
  ASSERT_TRUE(RealFs().MkdirAll(P("data"), 0700).ok());
  ASSERT_TRUE(WriteNewFile(P("data/Trash"), "", 0600).ok());
  ASSERT_TRUE(RealFs().Mkdir(P("elsewhere"), 0700).ok());
  ASSERT_EQ(symlink(P("elsewhere").c_str(), JoinPath(top, ".Trash-" + uid_).c_str()), 0);
  ASSERT_TRUE(RealFs().Mkdir(JoinPath(top, ".Trash"), 0700).ok());
  ASSERT_EQ(chmod(JoinPath(top, ".Trash").c_str(), 01777), 0);
  ASSERT_TRUE(WriteNewFile(JoinPath(top, ".Trash/" + uid_), "", 0600).ok());
  ASSERT_TRUE(RealFs().MkdirAll(JoinPath(top, "keep/inner"), 0700).ok());
  ASSERT_TRUE(WriteNewFile(JoinPath(top, "keep/inner/f"), "data", 0600).ok());
  ASSERT_TRUE(WriteNewFile(JoinPath(top, "file"), "data", 0600).ok());
  for (const char* name : {"keep", "file"}) {
    SCOPED_TRACE(name);
    Error err = detail::trashWith(JoinPath(top, name), detail::TrashPlaces{P("data/Trash"), top, false});
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, kErrNoTrash)) << err.Text();
  }
  EXPECT_EQ(Read(JoinPath(top, "keep/inner/f")), "data");
  EXPECT_EQ(Read(JoinPath(top, "file")), "data");
  Result<std::vector<DirEntry>> elsewhere = RealFs().ReadDir(P("elsewhere"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere->empty());
}

TEST_F(Trash, AHomeTrashOnAnotherDeviceIsNotUsed) {
  // /proc is never the temporary folder's device.
  ASSERT_TRUE(WriteNewFile(P("f"), "data", 0600).ok());
  Error err = detail::trashWith(P("f"), detail::TrashPlaces{"/proc/pellix-trash", "", true});
  EXPECT_TRUE(Is(err, kErrNoTrash)) << err.Text();
  EXPECT_EQ(Read(P("f")), "data");
}

TEST_F(Trash, RealFsUsesTheHomeTrash) {
  // This program's $XDG_DATA_HOME is a private temporary folder.
  std::string home = JoinPath(testing::PrivateDataHome(), "Trash");
  EXPECT_EQ(detail::homeTrashDir(), home);
  ASSERT_TRUE(WriteNewFile(P("unique-" + uid_), "x", 0600).ok());
  struct stat a{}, b{};
  ASSERT_EQ(stat(dir_.c_str(), &a), 0);
  ASSERT_EQ(stat(testing::PrivateDataHome().c_str(), &b), 0);
  if (a.st_dev != b.st_dev) GTEST_SKIP() << "the temporary folders are on different devices";
  ASSERT_TRUE(RealFs().Trash(P("unique-" + uid_)).ok());
  EXPECT_TRUE(RealFs().Lstat(JoinPath(home, "files/unique-" + uid_)).ok());
}

}  // namespace
}  // namespace pellix::fsx
