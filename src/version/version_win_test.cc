#include <gtest/gtest.h>

#include "version/version.h"

namespace pellix::version {
namespace {

// What this build tells the service it runs on.
TEST(Version, SystemOfTheBuild) {
  EXPECT_EQ(System(), "windows");
  EXPECT_EQ(OSName(), "Windows");
}

}  // namespace
}  // namespace pellix::version
