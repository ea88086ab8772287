#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "fsx/test_support_test_util.h"
#include "fsx/user_controlled.h"
#include "testsupport/temp_dir.h"

namespace pellix::fsx {
namespace {

using testsupport::TempDir;

// A user and a group nobody on the test machine has.
constexpr uid_t kStranger = 54321;
constexpr gid_t kStrangers = 54321;

void setMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Whether the user's group is named after them with nobody else in it, as
// systems that give each user a group of their own make it.
bool ownGroupIsPrivate() {
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  if (!pw || !gr || std::string(pw->pw_name) != gr->gr_name) return false;
  for (char** m = gr->gr_mem; *m; ++m) {
    if (std::string(*m) != pw->pw_name) return false;
  }
  return true;
}

TEST(CheckUserControlled, Folders) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Builds the fixture in `dir`; returns the folder to check and the
    // folder the refusal names ("" when the folder is taken).
    std::function<std::pair<std::string, std::string>(const TempDir& dir)> make;
    bool needs_root = false;  // to give a folder to another user or group
  };
  const Case cases[] = {
      {"a folder of one's own",
       [](const TempDir& d) { return std::make_pair(d.MakeDir("own"), std::string()); }},
      {"missing, inside a folder of one's own",
       [](const TempDir& d) {
         d.MakeDir("own");
         return std::make_pair(d.Join("own/new/deeper"), std::string());
       }},
      {"a file is left to whoever uses it",
       [](const TempDir& d) { return std::make_pair(d.WriteFile("f", "x"), std::string()); }},
      {"writable by others",
       [](const TempDir& d) {
         std::string p = d.MakeDir("open");
         setMode(p, 0757);
         return std::make_pair(p, p);
       }},
      {"writable by a group of others",
       [](const TempDir& d) {
         std::string p = d.MakeDir("group");
         EXPECT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), kStrangers), 0);
         setMode(p, 0775);
         return std::make_pair(p, p);
       },
       true},
      {"another user's",
       [](const TempDir& d) {
         std::string p = d.MakeDir("theirs");
         EXPECT_EQ(::chown(p.c_str(), kStranger, static_cast<gid_t>(-1)), 0);
         return std::make_pair(p, p);
       },
       true},
      {"inside another user's folder",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("theirs");
         std::string p = d.MakeDir("theirs/mine");
         EXPECT_EQ(::chown(parent.c_str(), kStranger, static_cast<gid_t>(-1)), 0);
         return std::make_pair(p, parent);
       },
       true},
      // The sticky bit keeps others from renaming what is not theirs.
      {"inside a shared folder with the sticky bit",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("sticky");
         std::string p = d.MakeDir("sticky/mine");
         setMode(parent, 01777);
         return std::make_pair(p, std::string());
       }},
      // ...but not from making the missing folder first.
      {"missing, inside a shared folder with the sticky bit",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("sticky");
         setMode(parent, 01777);
         return std::make_pair(d.Join("sticky/new"), parent);
       }},
      {"missing, deeper inside a folder others can write to",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("open");
         setMode(parent, 0777);
         return std::make_pair(d.Join("open/new/deeper"), parent);
       }},
      // The link is the user's, where it leads is not safe.
      {"a link to a folder inside one others can write to",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("open");
         std::string target = d.MakeDir("open/real");
         setMode(parent, 0777);
         EXPECT_TRUE(testing::MakeSymlink(target, d.Join("link")).ok());
         return std::make_pair(d.Join("link"), parent);
       }},
      {"missing, below a link into a folder others can write to",
       [](const TempDir& d) {
         std::string parent = d.MakeDir("open");
         std::string target = d.MakeDir("open/real");
         setMode(parent, 0777);
         EXPECT_TRUE(testing::MakeSymlink(target, d.Join("link")).ok());
         return std::make_pair(d.Join("link/new"), parent);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "skipped \"" << c.name << "\": only root can give a folder away\n";
      continue;
    }
    TempDir dir;
    auto [path, at_fault] = c.make(dir);
    Error e = CheckUserControlled(path);
    if (at_fault.empty()) {
      EXPECT_TRUE(e.ok()) << e.Text();
    } else {
      EXPECT_TRUE(Is(e, kErrOthersCanChange)) << e.Text();
      EXPECT_EQ(e.Text(), "other users of this computer can change " + at_fault +
                              ", so your files would not be safe there; choose a folder that "
                              "only you can change");
    }
  }
}

// Systems that give each user a group of their own make new folders
// group-writable; that group lets nobody else in.
TEST(CheckUserControlled, OwnGroupMayWrite) {
  if (!ownGroupIsPrivate()) {
    GTEST_SKIP() << "this user's group is not one of their own";
  }
  TempDir dir;
  std::string p = dir.MakeDir("mine");
  ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
  setMode(p, 0775);
  EXPECT_TRUE(CheckUserControlled(p).ok());
}

TEST(CheckUserControlled, RelativePathsAreTakenFromTheWorkingFolder) {
  TempDir dir;
  std::string open = dir.MakeDir("open");
  setMode(open, 0777);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Error inside = CheckUserControlled("open/new");
  Error beside = CheckUserControlled("own/new");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(Is(inside, kErrOthersCanChange)) << inside.Text();
  EXPECT_TRUE(beside.ok()) << beside.Text();
}

}  // namespace
}  // namespace pellix::fsx
