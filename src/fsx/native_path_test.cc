/*
 * Runs the path functions through tables of cases, passing the style explicitly so that both sets
 * of rules are checked on every build. AbsOf is the exception: it takes no style, so its expected
 * results depend on the build. Each row opens a trace scope, so that a failure names its case.
 */
#include "fsx/native_path.h"

#include <gtest/gtest.h>

#include "fsx/fs.h"

namespace pellix::fsx::detail {
namespace {

constexpr PathStyle W = PathStyle::kWindows;
constexpr PathStyle X = PathStyle::kPosix;

TEST(NativePath, JoinParentBaseClean) {
  struct Case {
    const char* name;
    PathStyle style;
    // What parentDir, baseName and cleanPath should give for path. The parent may be written
    // uncleaned, as it is cleaned before comparing: "/a/./b/.." stands for "/a".
    std::string path, parent, base, clean;
  } cases[] = {
      {"posix file", X, "/a/b/c.txt", "/a/b", "c.txt", "/a/b/c.txt"},
      {"posix in root", X, "/a", "/", "a", "/a"},
      {"posix root", X, "/", "/", "/", "/"},
      {"posix trailing slash", X, "/a/b/", "/a", "b", "/a/b"},
      {"posix relative", X, "a", ".", "a", "a"},
      {"posix dots", X, "/a/./b/../c", "/a/./b/..", "c", "/a/c"},
      {"posix backslash is a name", X, "/a\\b", "/", "a\\b", "/a\\b"},
      {"windows drive", W, "C:\\a\\b.txt", "C:\\a", "b.txt", "C:\\a\\b.txt"},
      {"windows in drive root", W, "C:\\a", "C:\\", "a", "C:\\a"},
      {"windows drive root", W, "C:\\", "C:\\", "\\", "C:\\"},
      {"windows forward slashes", W, "C:/a/b", "C:\\a", "b", "C:\\a\\b"},
      {"windows unc", W, "\\\\srv\\share\\d\\f", "\\\\srv\\share\\d", "f", "\\\\srv\\share\\d\\f"},
      {"windows unc top", W, "\\\\srv\\share\\f", "\\\\srv\\share\\", "f", "\\\\srv\\share\\f"},
      {"windows extended", W, "\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "b", "\\\\?\\C:\\a\\b"},
      {"windows dotdot stops at root", W, "C:\\..\\a", "C:\\..", "a", "C:\\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parent = parentDir(c.path, c.style);
    // parentDir cleans, so compare against the cleaned expectation.
    EXPECT_EQ(parent, cleanPath(c.parent, c.style));
    // Compared as written, since baseName does not resolve dots.
    EXPECT_EQ(baseName(c.path, c.style), c.base);
    EXPECT_EQ(cleanPath(c.path, c.style), c.clean);
  }
  EXPECT_EQ(joinPath("/a", "b", X), "/a/b");
  EXPECT_EQ(joinPath("/", "b", X), "/b");
  EXPECT_EQ(joinPath("", "b", X), "b");
  EXPECT_EQ(joinPath("C:\\a", "b", W), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:\\", "b", W), "C:\\b");
  // No separator is added after a bare drive, because "C:\b" would name a different place.
  EXPECT_EQ(joinPath("C:", "b", W), "C:b");
}

TEST(NativePath, VolumeNames) {
  struct Case {
    std::string path;
    // The expected length in Windows style. "\\?\UNC\srv\share\x" gives 8 + 3 + 1 + 5 = 17, and
    // "\\srv" gives 0 for want of a share.
    size_t len;
  } cases[] = {
      {"C:\\a", 2}, {"c:", 2}, {"\\\\srv\\share\\x", 11}, {"\\\\srv", 0},
      {"\\\\?\\C:\\x", 6}, {"\\\\?\\UNC\\srv\\share\\x", 17}, {"\\a", 0}, {"a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volumeNameLength(c.path, W), c.len);
    // POSIX style knows no volumes, so the same texts must give 0.
    EXPECT_EQ(volumeNameLength(c.path, X), 0u);
  }
}

TEST(NativePath, FullPaths) {
  struct Case {
    std::string path;
    // Whether the path is full in Windows style, then in POSIX style. No row is full in both:
    // "/home/ada/..." names no volume, and a drive or share path does not start with "/".
    bool windows;
    bool posix;
  } cases[] = {
      {"/home/ada/Pellix Files", false, true},
      {"C:\\Users\\ada", true, false},
      {"c:/Users/ada", true, false},
      {"\\\\srv\\share\\x", true, false},
      {"\\\\?\\C:\\x", true, false},
      // These depend on the working folder, or on the current drive and
      // its folder.
      {"rel2", false, false},
      {"./rel2", false, false},
      {"C:rel2", false, false},
      {"C:", false, false},
      {"\\rel2", false, false},
      {"", false, false},
      {"~/Pellix Files", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isFullPath(c.path, W), c.windows);
    EXPECT_EQ(isFullPath(c.path, X), c.posix);
  }
  // The example shown to people must itself pass the check for its style.
  EXPECT_TRUE(isFullPath(fullPathExample(W), W));
  EXPECT_TRUE(isFullPath(fullPathExample(X), X));
}

TEST(AbsOf, JoinsAndCleans) {
  // Picks which expected column applies to this build.
  bool win = nativeStyle() == W;
  struct Case {
    const char* root;
    const char* p;
    const char* posix;
    const char* windows;
  };
  // With an empty p the root comes back exactly as given, even with a trailing slash. On POSIX
  // "C:\" is just a name without a final "/", so joining "a" gives "C:\/a".
  const Case cases[] = {
      {"/r", "", "/r", "/r"},
      {"/r/", "", "/r/", "/r/"},  // the root itself, unchanged
      {"/r", "a/b", "/r/a/b", "\\r\\a\\b"},
      {"/r/", "a", "/r/a", "\\r\\a"},
      {"C:\\Users\\me\\Pellix", "Docs/x.txt", "C:\\Users\\me\\Pellix/Docs/x.txt",
       "C:\\Users\\me\\Pellix\\Docs\\x.txt"},
      {"C:\\", "a", "C:\\/a", "C:\\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.p);
    EXPECT_EQ(AbsOf(c.root, c.p), win ? c.windows : c.posix);
  }
}

}  // namespace
}  // namespace pellix::fsx::detail
