#include <cerrno>

#include <gtest/gtest.h>

#include "fsx/errors.h"

namespace pellix::fsx {
namespace {

// The errno table is written in numbers so every build reads it; here the
// numbers meet this system's <errno.h>.
TEST(ErrorClasses, ErrnoNumbersMatchTheSystem) {
  struct Row {
    const char* name;
    int value;
  } rows[] = {{"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"ENOTEMPTY", ENOTEMPTY}, {"EPERM", EPERM},
              {"EACCES", EACCES}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};
  for (const NativeClassRow& r : ErrnoClassTable()) {
    SCOPED_TRACE(r.name);
    bool found = false;
    for (const Row& s : rows) {
      if (std::string(s.name) == r.name) {
        found = true;
        EXPECT_EQ(s.value, r.code);
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace pellix::fsx
