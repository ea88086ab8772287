// Scan cases that need POSIX file systems: links, fifos, names that differ
// only in case, and permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "plan/scan.h"
#include "plan/scan_test_util.h"
#include "testsupport/temp_dir.h"

namespace pellix::plan {
namespace {

using testutil::NodePaths;
using testutil::ProblemLines;
using testsupport::TempDir;
using V = std::vector<std::string>;

// Problems are expected in path order, not in the order the walk meets them: Docs/dirlink comes
// before dangling although the root is listed first. Skipped items do not make the snapshot
// partial.
TEST(ScanPosix, LinksAndSpecialFilesAreBlocked) {
  TempDir t;
  t.WriteFile("Docs/real.txt", "x");
  t.WriteFile("outside/secret", "x");
  std::filesystem::create_symlink(t.Join("outside"), t.Join("Docs/dirlink"));
  std::filesystem::create_symlink(t.Join("Docs/real.txt"), t.Join("filelink"));
  std::filesystem::create_symlink(t.Join("nowhere"), t.Join("dangling"));
  ASSERT_EQ(::mkfifo(t.Join("Docs/pipe").c_str(), 0600), 0);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(NodePaths(*s), (V{"Docs", "outside", "outside/secret", "Docs/real.txt"}));
  const std::string link = "|skipped|Shortcuts and symbolic links are not synced.";
  EXPECT_EQ(ProblemLines(s->problems),
            (V{"Docs/dirlink" + link,
               "Docs/pipe|skipped|This is not an ordinary file, so it is not synced.",
               "dangling" + link, "filelink" + link}));
  EXPECT_FALSE(s->partial);
  // Blocking covers everything below a path as well, so docs/dirlink/secret is blocked although
  // the link was never followed. The keys are in folded case.
  for (const char* key : {"docs/dirlink", "docs/dirlink/secret", "docs/pipe", "filelink", "dangling"}) {
    EXPECT_TRUE(s->Blocked(key)) << key;
  }
  EXPECT_FALSE(s->Blocked("docs/real.txt"));

  // StatNode gives nothing for links and special files.
  for (const char* p : {"filelink", "Docs/pipe", "Docs/dirlink"}) {
    // An item that is not synced is a successful call with an empty value, not an error.
    Result<std::optional<LocalNode>> n = StatNode(fsx::RealFs(), t.Path(), p);
    ASSERT_TRUE(n.ok()) << p;
    EXPECT_FALSE(n->has_value()) << p;
  }
}

// The link leads to a real folder and is still refused, so the root itself is not followed either.
TEST(ScanPosix, RootThatIsALinkIsNotAFolder) {
  TempDir t;
  t.MakeDir("real");
  std::filesystem::create_directory_symlink(t.Join("real"), t.Join("link"));
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Join("link"), {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), kErrRootNotFolder));
}

// 'R' (0x52) sorts before 'r' (0x72), so the capitalised names win. The losing folder is not
// entered: sub/b appears neither as a node nor as a problem. Needs a file system that tells case
// apart.
TEST(ScanPosix, CaseCollisionKeepsTheFirstInByteOrder) {
  TempDir t;
  t.WriteFile("Readme.txt", "x");
  t.WriteFile("readme.txt", "xx");
  t.WriteFile("Sub/A", "x");
  t.WriteFile("sub/b", "x");
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(NodePaths(*s), (V{"Readme.txt", "Sub", "Sub/A"}));
  const std::string collision =
      "|collision|Another item in this folder has a name that differs only in capitalisation, so "
      "this one is not synced.";
  EXPECT_EQ(ProblemLines(s->problems), (V{"readme.txt" + collision, "sub" + collision}));
  // Size 1 shows that Readme.txt holds the key, not the two-byte readme.txt. The key is not
  // blocked, because a synced item owns it.
  EXPECT_EQ(s->Get("readme.txt")->size, 1);
  EXPECT_FALSE(s->Blocked("readme.txt"));
  EXPECT_FALSE(s->partial);
}

TEST(ScanPosix, UnreadableFolderByPermissions) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root; the fault tests cover this";
  TempDir t;
  t.WriteFile("locked/inside");
  t.WriteFile("open/fine");
  std::filesystem::permissions(t.Join("locked"), std::filesystem::perms::none);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  // Restored before the first ASSERT, which would leave the test at once and keep the folder
  // unreadable.
  std::filesystem::permissions(t.Join("locked"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(s.ok());
  // The locked folder is still recorded: examining it needs access to its parent only, while
  // listing it needs its own permission bits.
  EXPECT_EQ(NodePaths(*s), (V{"locked", "open", "open/fine"}));
  EXPECT_EQ(ProblemLines(s->problems),
            V{"locked|access|Pellix Files does not have permission to read this folder."});
  EXPECT_TRUE(s->problems[0].retrying);
  EXPECT_TRUE(s->partial);
}

}  // namespace
}  // namespace pellix::plan
