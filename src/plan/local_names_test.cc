/*
 * Checks that disk names resolve component by component and that moves and removals touch exactly
 * one subtree. Each row starts from the same sample, applies its change if it has one, then
 * resolves one path.
 */
#include "plan/local_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pellix::plan {
namespace {

// "Café" and "Crème" written decomposed, and composed.
const std::string kDir = "Cafe\xcc\x81", kDirNFC = "Caf\xc3\xa9";
const std::string kFile = "Cre\xcc\x80me", kFileNFC = "Cr\xc3\xa8me";

// Keys are given folded and composed, as Set stores them unchanged; the raw names keep their
// capitals.
LocalNames sample() {
  LocalNames n;
  n.Set("caf\xc3\xa9", kDir);
  n.Set("caf\xc3\xa9/cr\xc3\xa8me", kFile);
  // Keys that sort between "café" and "café/": not below it.
  n.Set("caf\xc3\xa9 x", kDir + " x");
  n.Set("caf\xc3\xa9.d", kDir + ".d");
  n.Set("plain", "plain");  // already composed: no record
  return n;
}

TEST(LocalNames, ResolvesAndFollowsMoves) {
  struct Case {
    const char* name;
    std::function<void(LocalNames&)> change;
    std::string path;
    std::string on_disk;
  };
  // The last row moves one recorded item onto another. Both records must vanish, as the moved item
  // now carries the composed name, so the path comes back unchanged.
  const std::vector<Case> cases = {
      {"item and folder by their names", nullptr, kDirNFC + "/" + kFileNFC, kDir + "/" + kFile},
      {"other letter case, same item", nullptr, "CAF\xc3\x89/x", kDir + "/x"},
      {"unknown names as given", nullptr, "plain/" + kFileNFC, "plain/" + kFileNFC},
      {"the top", nullptr, "", ""},
      {"a moved folder takes its new name, its contents keep theirs",
       [](LocalNames& n) { n.Moved(kDirNFC, "new"); }, "new/" + kFileNFC, "new/" + kFile},
      {"nothing stays at a moved folder's old place",
       [](LocalNames& n) { n.Moved(kDirNFC, "new"); }, kDirNFC + "/" + kFileNFC,
       kDirNFC + "/" + kFileNFC},
      {"a move leaves names beside it alone", [](LocalNames& n) { n.Moved(kDirNFC, "new"); },
       kDirNFC + " x", kDir + " x"},
      {"gone with everything below", [](LocalNames& n) { n.Gone(kDirNFC); },
       kDirNFC + "/" + kFileNFC, kDirNFC + "/" + kFileNFC},
      {"gone leaves names beside it alone", [](LocalNames& n) { n.Gone(kDirNFC); }, kDirNFC + ".d",
       kDir + ".d"},
      {"a move onto a recorded name replaces it",
       [](LocalNames& n) { n.Moved(kDirNFC + " x", kDirNFC + ".d"); }, kDirNFC + ".d",
       kDirNFC + ".d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row keeps one change from reaching the next.
    LocalNames n = sample();
    // Five calls to Set leave four records, since "plain" needs none.
    EXPECT_EQ(n.Size(), 4u);
    // An empty std::function tests false, so rows with nullptr only resolve.
    if (c.change) c.change(n);
    EXPECT_EQ(n.OnDisk(c.path), c.on_disk);
  }
}

}  // namespace
}  // namespace pellix::plan
