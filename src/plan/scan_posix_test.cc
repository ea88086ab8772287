// Scan cases that need POSIX file systems: links, fifos, names that differ
// only in case, and permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plan/scan.h"
#include "plan/scan_test_util.h"

namespace pellix::plan {
namespace {

using testutil::NodePaths;
using testutil::ProblemLines;
using testutil::TempDir;
using V = std::vector<std::string>;

TEST(ScanPosix, LinksAndSpecialFilesAreBlocked) {
  TempDir t;
  t.File("Docs/real.txt", 1);
  t.File("outside/secret", 1);
  std::filesystem::create_symlink(t.At("outside"), t.At("Docs/dirlink"));
  std::filesystem::create_symlink(t.At("Docs/real.txt"), t.At("filelink"));
  std::filesystem::create_symlink(t.At("nowhere"), t.At("dangling"));
  ASSERT_EQ(::mkfifo(t.At("Docs/pipe").c_str(), 0600), 0);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Root(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(NodePaths(*s), (V{"Docs", "outside", "outside/secret", "Docs/real.txt"}));
  const std::string link = "|skipped|Shortcuts and symbolic links are not synced.";
  EXPECT_EQ(ProblemLines(s->problems),
            (V{"Docs/dirlink" + link,
               "Docs/pipe|skipped|This is not an ordinary file, so it is not synced.",
               "dangling" + link, "filelink" + link}));
  EXPECT_FALSE(s->partial);
  for (const char* key : {"docs/dirlink", "docs/dirlink/secret", "docs/pipe", "filelink", "dangling"}) {
    EXPECT_TRUE(s->Blocked(key)) << key;
  }
  EXPECT_FALSE(s->Blocked("docs/real.txt"));

  // StatNode gives nothing for links and special files.
  for (const char* p : {"filelink", "Docs/pipe", "Docs/dirlink"}) {
    Result<std::optional<LocalNode>> n = StatNode(fsx::RealFs(), t.Root(), p);
    ASSERT_TRUE(n.ok()) << p;
    EXPECT_FALSE(n->has_value()) << p;
  }
}

TEST(ScanPosix, RootThatIsALinkIsNotAFolder) {
  TempDir t;
  t.Dir("real");
  std::filesystem::create_directory_symlink(t.At("real"), t.At("link"));
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.At("link").string(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), kErrRootNotFolder));
}

TEST(ScanPosix, CaseCollisionKeepsTheFirstInByteOrder) {
  TempDir t;
  t.File("Readme.txt", 1);
  t.File("readme.txt", 2);
  t.File("Sub/A", 1);
  t.File("sub/b", 1);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Root(), {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(NodePaths(*s), (V{"Readme.txt", "Sub", "Sub/A"}));
  const std::string collision =
      "|collision|Another item in this folder has a name that differs only in capitalisation, so "
      "this one is not synced.";
  EXPECT_EQ(ProblemLines(s->problems), (V{"readme.txt" + collision, "sub" + collision}));
  EXPECT_EQ(s->Get("readme.txt")->size, 1);
  EXPECT_FALSE(s->Blocked("readme.txt"));
  EXPECT_FALSE(s->partial);
}

TEST(ScanPosix, UnreadableFolderByPermissions) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root; the fault tests cover this";
  TempDir t;
  t.File("locked/inside");
  t.File("open/fine");
  std::filesystem::permissions(t.At("locked"), std::filesystem::perms::none);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Root(), {});
  std::filesystem::permissions(t.At("locked"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(NodePaths(*s), (V{"locked", "open", "open/fine"}));
  EXPECT_EQ(ProblemLines(s->problems),
            V{"locked|access|Pellix Files does not have permission to read this folder."});
  EXPECT_TRUE(s->problems[0].retrying);
  EXPECT_TRUE(s->partial);
}

}  // namespace
}  // namespace pellix::plan
