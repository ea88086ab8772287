#include "plan/model.h"

#include <gtest/gtest.h>

namespace pellix::plan {
namespace {

TEST(OpKind, Phases) {
  struct Case {
    int value;
    int phase;
  };
  const Case cases[] = {
      {0, 0},  // none
      {1, 5},  // rename on Pellix
      {2, 5},  // move on Pellix
      {3, 4},  // create folder on Pellix
      {4, 8},  // delete on Pellix
      {5, 6},  // upload
      {6, 3},  // create local folder
      {7, 5},  // move locally
      {8, 7},  // move to trash
      {9, 6},  // download
      {10, 6},  // compare and keep both if they differ
      {11, 2},  // keep a conflicted copy
      {12, 9},  // already in sync
      {13, 9},  // forget
      {14, 0},  // outside the kinds
      {255, 0},  // outside the kinds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    OpKind k = static_cast<OpKind>(c.value);
    EXPECT_EQ(static_cast<int>(Phase(k)), c.phase);
  }
  EXPECT_TRUE(ChangesNothing(OpKind::kAdopt));
  EXPECT_TRUE(ChangesNothing(OpKind::kForget));
  EXPECT_FALSE(ChangesNothing(OpKind::kUpload));
  EXPECT_TRUE(DeepestFirst(Phase(OpKind::kLocalTrash)));
  EXPECT_TRUE(DeepestFirst(Phase(OpKind::kRemoteDelete)));
  EXPECT_FALSE(DeepestFirst(Phase(OpKind::kLocalMkdir)));
}

TEST(Progress, BecomesTransfer) {
  EXPECT_EQ(ToTransfer({"a", OpKind::kUpload, 1, 2}), (Transfer{"a", true, 1, 2}));
  EXPECT_EQ(ToTransfer({"a", OpKind::kDownload, 1, 2}), (Transfer{"a", false, 1, 2}));
}

}  // namespace
}  // namespace pellix::plan
