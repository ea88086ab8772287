#include "state/base.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "state/store.h"

namespace pellix::state {
namespace {

Entry file(std::string path, int64_t size) {
  Entry e;
  e.path = std::move(path);
  e.remote_id = "id-" + e.path;
  e.remote_size = size;
  return e;
}

TEST(Base, PutGetDropAndApply) {
  Base b;
  b.Put(file("Docs/A.txt", 1));
  ASSERT_TRUE(b.Contains("docs/a.txt"));
  EXPECT_EQ(b.Get("docs/a.txt")->path, "Docs/A.txt");
  EXPECT_FALSE(b.Get("Docs/A.txt"));  // keys are folded; the path is not a key
  b.Apply({BaseChange{"docs/b.txt", file("Docs/b.txt", 2), false},
           BaseChange{"docs/a.txt", std::nullopt, true}});
  EXPECT_FALSE(b.Contains("docs/a.txt"));
  EXPECT_EQ(b.Get("docs/b.txt")->remote_size, 2);
  EXPECT_FALSE(b.Drop("docs/a.txt"));
  EXPECT_EQ(b.Size(), 1u);
}

TEST(Base, KeysUnderStopsAtComponentBoundaries) {
  Base b;
  for (const char* p : {"a", "a/x", "a/y/z", "ab", "ab/x", "b"}) b.Put(file(p, 0));
  std::vector<std::string> keys = b.KeysUnder("a");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/x", "a/y/z"}));
  EXPECT_EQ(b.KeysUnder("").size(), 6u);
}

}  // namespace
}  // namespace pellix::state
