#include <gtest/gtest.h>

#include "version/version.h"

namespace pellix::version {
namespace {

// What this build tells the service it runs on.
TEST(Version, SystemOfTheBuild) {
  EXPECT_EQ(System(), "linux");
  EXPECT_EQ(OSName(), "Linux");
}

}  // namespace
}  // namespace pellix::version
