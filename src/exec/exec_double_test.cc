// The executor end to end on the service double: plans made by the
// planner from a real folder and the double's tree, carried out against
// both. What these tests check is how the executor meets names, moves and
// edits on both sides; the same runs against the local server are in
// exec_test.cc, and the contract suite holds the double to that server.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "exec/exec_double_test_util.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "testsupport/wine.h"

namespace pellix::exec::testing {
namespace {

using plan::OpKind;
using plan::ProblemKind;

using SyncDoubleTest = ExecDoubleTest;

// A file moved into another folder under a new name, where the new folder
// holds its old name and the old folder its new one: neither a move first
// nor a rename first can work, and a passing name carries it over.
TEST_F(SyncDoubleTest, AMoveWithARenameGetsPastTakenNamesOnBothEnds) {
  WriteLocal("x.txt", "moving");
  WriteLocal("y.txt", "stays");
  WriteLocal("box/x.txt", "other");
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("x.txt"), Abs("box/y.txt")).ok());
  PassOutcome o = Pass();
  EXPECT_EQ(countKind(o.plan, OpKind::kRemoteMove), 1);
  EXPECT_EQ(o.result.failed, 0);
  auto t = RemoteTree();
  const auto* moved = RemoteItem(t, "box/y.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->sha256, Sha256Hex("moving"));
  EXPECT_NE(RemoteItem(t, "y.txt"), nullptr);
  EXPECT_NE(RemoteItem(t, "box/x.txt"), nullptr);
  EXPECT_EQ(RemoteItem(t, "x.txt"), nullptr);
  EXPECT_FALSE(makePlan().Work());
}

// A folder removed and made again under its name here, then renamed on the
// server: it is still the folder the user keeps those files in, and it
// follows the rename instead of waiting for ever.
TEST_F(SyncDoubleTest, AFolderMadeAgainFollowsAServerRename) {
  WriteLocal("f/old.txt", "old");
  ASSERT_TRUE(Settle());
  // Made beside the old one first, so that it cannot reuse its identity.
  WriteLocal("f2/new.txt", "new");
  ASSERT_TRUE(fs_->RemoveAll(Abs("f")).ok());
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("f2"), Abs("f")).ok());
  auto t = RemoteTree();
  RenameRemote(RemoteItem(t, "f")->id, "g");
  PassOutcome o = Pass();
  EXPECT_EQ(countKind(o.plan, OpKind::kLocalMove), 1);
  EXPECT_EQ(o.result.skipped, 0);
  EXPECT_EQ(ReadLocal("g/new.txt"), "new");
  ASSERT_TRUE(Settle());
  t = RemoteTree();
  EXPECT_NE(RemoteItem(t, "g/new.txt"), nullptr);
}

TEST_F(SyncDoubleTest, MovesRenamesAndDeletesOnBothSides) {
  WriteLocal("a/one.txt", "one");
  WriteLocal("a/two.txt", "two");
  WriteLocal("keep/three.txt", "three");
  WriteLocal("gone.txt", "gone");
  PutRemote("srv/four.txt", "four");
  PutRemote("srv/five.txt", "five");
  ASSERT_TRUE(Settle());

  // Here: rename a file, move a folder, delete a file.
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("a/one.txt"), Abs("a/uno.txt")).ok());
  ASSERT_TRUE(fs_->MkdirAll(Abs("moved"), 0755).ok());
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("keep"), Abs("moved/keep")).ok());
  ASSERT_TRUE(fs_->Remove(Abs("gone.txt")).ok());
  // There: rename a folder, delete a file.
  auto t = RemoteTree();
  RenameRemote(RemoteItem(t, "srv")->id, "server");
  DeleteRemote(RemoteItem(t, "a/two.txt")->id);

  PassOutcome o = Pass();
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_EQ(countKind(o.plan, OpKind::kRemoteRename), 1);
  EXPECT_EQ(countKind(o.plan, OpKind::kRemoteMove), 1);
  EXPECT_EQ(countKind(o.plan, OpKind::kRemoteDelete), 1);
  EXPECT_EQ(countKind(o.plan, OpKind::kLocalMove), 1);
  EXPECT_EQ(countKind(o.plan, OpKind::kLocalTrash), 1);
  EXPECT_EQ(countKind(o.plan, OpKind::kUpload), 0);
  EXPECT_EQ(countKind(o.plan, OpKind::kDownload), 0);

  t = RemoteTree();
  EXPECT_NE(RemoteItem(t, "a/uno.txt"), nullptr);
  EXPECT_EQ(RemoteItem(t, "a/one.txt"), nullptr);
  EXPECT_NE(RemoteItem(t, "moved/keep/three.txt"), nullptr);
  EXPECT_EQ(RemoteItem(t, "gone.txt"), nullptr);
  EXPECT_NE(RemoteItem(t, "Deleted files/gone.txt"), nullptr);
  EXPECT_EQ(ReadLocal("server/four.txt"), "four");
  EXPECT_FALSE(LocalExists("srv"));
  EXPECT_FALSE(LocalExists("a/two.txt"));
  EXPECT_TRUE(StoredBase() == base_);
  EXPECT_FALSE(makePlan().Work());
}

// A synced folder held here as 'Docs' while the server spells it 'docs':
// what comes from the server goes into 'Docs' (a disk that tells letter
// case apart would get a second folder otherwise), and when the folder is
// renamed here in case while a pass runs, nothing makes the old spelling
// again beside it: the download waits for the next pass.
TEST_F(SyncDoubleTest, ServerItemsGoIntoTheLocalSpellingOfAFolder) {
  WriteLocal("Docs/a.txt", "a");
  ASSERT_TRUE(Settle());
  auto docs = base_.Get("docs");
  ASSERT_TRUE(docs);
  RenameRemote(docs->remote_id, "docs");
  PutRemote("docs/new.txt", "new");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", "Docs"}));
  EXPECT_EQ(ReadLocal("Docs/new.txt"), "new");

  if (testsupport::OnWine()) GTEST_SKIP() << "Wine does not rename an item to another case of its own name";
  PutRemote("docs/later.txt", "later");
  PassOutcome o = Pass([&] { ASSERT_TRUE(fs_->Rename(Abs("Docs"), Abs("DOCS")).ok()); });
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", "DOCS"}));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", "DOCS"}));
  EXPECT_EQ(ReadLocal("DOCS/later.txt"), "later");
}

// A kept copy's name is free in every letter case: a disk that tells case
// apart would otherwise hold two names the engine takes for one item, and
// sync only one of them.
TEST_F(SyncDoubleTest, AKeptCopyTakesANameFreeInEveryCase) {
  WriteLocal("f.txt", "first");
  WriteLocal("F (conflicted copy LAPTOP 2024-05-01).txt", "an older copy");
  ASSERT_TRUE(Settle());
  PutRemote("f.txt", "the server's version");
  WriteLocal("f.txt", "the local version", 20);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{
                              ".pellix-tmp", "F (conflicted copy LAPTOP 2024-05-01).txt",
                              "f (conflicted copy LAPTOP 2024-05-01) (2).txt", "f.txt"}));
  EXPECT_EQ(ReadLocal("f.txt"), "the server's version");
  EXPECT_EQ(ReadLocal("f (conflicted copy LAPTOP 2024-05-01) (2).txt"), "the local version");
}

TEST_F(SyncDoubleTest, EditedOnBothSides) {
  struct Case {
    const char* name;
    std::string local, remote;
    bool copy;  // a conflicted copy is kept
  };
  const Case cases[] = {
      {"different", "mine", "theirs", true},
      {"same bytes", "same", "same", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string(c.name) + ".txt";
    WriteLocal(path, "b");  // another size, so the server side counts as changed
    ASSERT_TRUE(Settle());
    WriteLocal(path, c.local, 30);
    PutRemote(path, c.remote);
    PassOutcome o = Pass();
    EXPECT_EQ(o.result.failed, 0);
    EXPECT_EQ(countKind(o.plan, OpKind::kConflict), 1);
    EXPECT_EQ(ReadLocal(path), c.remote);
    std::string copy = std::string(c.name) + " (conflicted copy LAPTOP 2024-05-01).txt";
    EXPECT_EQ(LocalExists(copy), c.copy);
    if (c.copy) {
      EXPECT_EQ(ReadLocal(copy), c.local);
      ASSERT_FALSE(o.result.problems.empty());
      EXPECT_EQ(o.result.problems[0].kind, ProblemKind::kConflict);
    }
    ASSERT_TRUE(Settle());
    if (c.copy) {
      EXPECT_NE(RemoteItem(RemoteTree(), copy), nullptr);
    }
  }
}

TEST_F(SyncDoubleTest, FirstSyncSameNameBothSides) {
  // Same bytes, no server hash to compare and times three seconds apart:
  // settled by downloading and comparing, without a conflicted copy.
  WriteLocal("same.txt", "identical");
  WriteLocal("differ.txt", "local version");
  PutRemote("same.txt", "identical");
  PutRemote("differ.txt", "remote version");
  PassOutcome o = Pass();
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_EQ(ReadLocal("same.txt"), "identical");
  EXPECT_EQ(ReadLocal("differ.txt"), "remote version");
  EXPECT_EQ(ReadLocal("differ (conflicted copy LAPTOP 2024-05-01).txt"), "local version");
  EXPECT_FALSE(LocalExists("same (conflicted copy LAPTOP 2024-05-01).txt"));
}

}  // namespace
}  // namespace pellix::exec::testing
