/*
 * Checks that CheckUserControlled refuses a path when others can change either the folder itself
 * or one above it. A nested folder is accepted first, then its parent is opened to everyone and
 * the nested folder is checked again, so the new permissions alone explain the refusal. A sibling
 * folder stays closed and must pass before and after.
 */
#include "fsx/user_controlled.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/permissions.h"
#include "testsupport/temp_dir.h"

namespace pellix::fsx {
namespace {

std::string refusal(const std::string& folder) {
  return "other users of this computer can change " + folder +
         ", so your files would not be safe there; choose a folder that only you can change";
}

TEST(CheckUserControlled, FolderOpenToEveryone) {
  testsupport::TempDir dir;
  std::string own = dir.MakeDir("own");
  std::string open = dir.MakeDir("open");
  std::string inside = dir.MakeDir("open/inside");
  ASSERT_TRUE(CheckUserControlled(own).ok());
  // A path that does not exist yet is judged by the folders above it.
  ASSERT_TRUE(CheckUserControlled(dir.Join("own/new")).ok());
  ASSERT_TRUE(CheckUserControlled(inside).ok());
  if (Error e = testsupport::LetEveryoneWrite(open); !e.ok()) {
    GTEST_SKIP() << "this system cannot open a folder to everyone: " << e.Text();
  }
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"the folder itself", open},
      // Another user can move it away and put their own in its place.
      {"a folder inside it", inside},
      // ...or make it first.
      {"a missing folder inside it", dir.Join("open/new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = CheckUserControlled(c.path);
    EXPECT_TRUE(Is(e, kErrOthersCanChange)) << e.Text();
    // Every case expects the name of the opened folder, even when the path asked about lies inside
    // it.
    EXPECT_EQ(e.Text(), refusal(open));
  }
  EXPECT_TRUE(CheckUserControlled(own).ok());
}

}  // namespace
}  // namespace pellix::fsx
