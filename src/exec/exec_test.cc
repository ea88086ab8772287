// The executor end to end: plans made by the planner from a real folder and
// the local server's tree, carried out against both.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "exec/exec_test_util.h"
#include "exec/executor_internal.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "testsupport/wine.h"

namespace pellix::exec::testing {
namespace {

using localserver::testing::AdminTree;
using plan::OpKind;
using plan::ProblemKind;

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 65536) % 31);
  return s;
}

int countKind(const plan::Plan& p, OpKind k) {
  return static_cast<int>(std::count_if(p.ops.begin(), p.ops.end(),
                                        [&](const plan::Op& o) { return o.kind == k; }));
}

using SyncTest = ExecTest;

TEST_F(SyncTest, FirstSyncBothWaysThenNothingLeft) {
  const std::string big = bytes(3 * 65536 + 1234, 'a');  // four chunks
  WriteLocal("docs/big.bin", big);
  WriteLocal("docs/empty.txt", "");
  WriteLocal("top.txt", "hello");
  ASSERT_TRUE(fs_->MkdirAll(Abs("empty folder"), 0755).ok());
  PutRemote("from server/a.txt", "server a");
  PutRemote("b.txt", "server b", 1700000000000);

  PassOutcome o = Pass();
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_TRUE(o.result.problems.empty()) << o.result.problems[0].String();
  EXPECT_EQ(o.result.done, static_cast<int>(o.plan.ops.size()));

  AdminTree t = RemoteTree();
  ASSERT_NE(RemoteItem(t, "docs/big.bin"), nullptr);
  EXPECT_EQ(RemoteItem(t, "docs/big.bin")->sha256, Sha256Hex(big));
  ASSERT_NE(RemoteItem(t, "docs/empty.txt"), nullptr);
  EXPECT_EQ(RemoteItem(t, "docs/empty.txt")->size, 0);
  ASSERT_NE(RemoteItem(t, "empty folder"), nullptr);
  EXPECT_TRUE(RemoteItem(t, "empty folder")->is_dir);
  EXPECT_EQ(ReadLocal("from server/a.txt"), "server a");
  EXPECT_EQ(ReadLocal("b.txt"), "server b");
  auto info = fs_->Lstat(Abs("b.txt"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->MtimeNano() / 1000000, 1700000000000);

  // The store holds what memory holds, and nothing is left to do.
  EXPECT_TRUE(StoredBase() == base_);
  plan::Plan again = makePlan();
  EXPECT_FALSE(again.Work()) << again.ops.size() << " ops, first " << plan::String(again.ops[0].kind)
                             << " " << again.ops[0].path;
  // The working folder holds nothing but itself.
  EXPECT_TRUE(LocalNames(kStagingDirName).empty());
}

// A file moved into another folder under a new name, where the new folder
// holds its old name and the old folder its new one: neither a move first
// nor a rename first can work, and a passing name carries it over.
TEST_F(SyncTest, AMoveWithARenameGetsPastTakenNamesOnBothEnds) {
  WriteLocal("x.txt", "moving");
  WriteLocal("y.txt", "stays");
  WriteLocal("box/x.txt", "other");
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("x.txt"), Abs("box/y.txt")).ok());
  PassOutcome o = Pass();
  EXPECT_EQ(countKind(o.plan, OpKind::kRemoteMove), 1);
  EXPECT_EQ(o.result.failed, 0);
  AdminTree t = RemoteTree();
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
TEST_F(SyncTest, AFolderMadeAgainFollowsAServerRename) {
  WriteLocal("f/old.txt", "old");
  ASSERT_TRUE(Settle());
  // Made beside the old one first, so that it cannot reuse its identity.
  WriteLocal("f2/new.txt", "new");
  ASSERT_TRUE(fs_->RemoveAll(Abs("f")).ok());
  ASSERT_TRUE(fs_->RenameNoReplace(Abs("f2"), Abs("f")).ok());
  AdminTree t = RemoteTree();
  ASSERT_TRUE(server_->RenameItem(acct_.workspace_id, RemoteItem(t, "f")->id, "g").ok());
  PassOutcome o = Pass();
  EXPECT_EQ(countKind(o.plan, OpKind::kLocalMove), 1);
  EXPECT_EQ(o.result.skipped, 0);
  EXPECT_EQ(ReadLocal("g/new.txt"), "new");
  ASSERT_TRUE(Settle());
  t = RemoteTree();
  EXPECT_NE(RemoteItem(t, "g/new.txt"), nullptr);
}

TEST_F(SyncTest, MovesRenamesAndDeletesOnBothSides) {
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
  AdminTree t = RemoteTree();
  ASSERT_TRUE(server_->RenameItem(acct_.workspace_id, RemoteItem(t, "srv")->id, "server").ok());
  ASSERT_TRUE(server_->DeleteItem(acct_.workspace_id, RemoteItem(t, "a/two.txt")->id).ok());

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

// The planner keeps a case-only rename as a metadata change; the executor
// still carries one out on either side when asked to.
TEST_F(SyncTest, CaseOnlyRenames) {
  if (testsupport::OnWine()) GTEST_SKIP() << "Wine does not rename an item to another case of its own name";
  WriteLocal("Report.txt", "r");
  WriteLocal("Notes.txt", "n");
  ASSERT_TRUE(Settle());
  auto report = base_.Get("report.txt");
  auto notes = base_.Get("notes.txt");
  ASSERT_TRUE(report && notes);

  plan::Op up;  // renamed here, so renamed on the server
  up.kind = OpKind::kRemoteRename;
  up.path = "report.txt";
  up.from = "Report.txt";
  up.id = report->remote_id;
  up.name = "report.txt";
  up.base = *report;
  up.base->path = "report.txt";
  up.base->remote_name = "report.txt";
  ASSERT_TRUE(fs_->Rename(Abs("Report.txt"), Abs("report.txt")).ok());

  plan::Op down;  // renamed on the server, so renamed here
  down.kind = OpKind::kLocalMove;
  down.path = "NOTES.txt";
  down.from = "Notes.txt";
  down.size = notes->local_size;
  down.mtime_nano = notes->local_mtime_unix_nano;
  down.ident = notes->local_ident;
  down.base = *notes;
  down.base->path = "NOTES.txt";
  ASSERT_TRUE(server_->RenameItem(acct_.workspace_id, notes->remote_id, "NOTES.txt").ok());

  RunResult r = RunOps({up, down});
  EXPECT_EQ(r.done, 2);
  EXPECT_NE(RemoteItem(RemoteTree(), "report.txt"), nullptr);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", "NOTES.txt", "report.txt"}));
  EXPECT_EQ(base_.Get("notes.txt")->path, "NOTES.txt");
  EXPECT_EQ(base_.Get("report.txt")->path, "report.txt");
  EXPECT_TRUE(StoredBase() == base_);
  EXPECT_FALSE(makePlan().Work());
}

// A synced folder held here as 'Docs' while the server spells it 'docs':
// what comes from the server goes into 'Docs' (a disk that tells letter
// case apart would get a second folder otherwise), and when the folder is
// renamed here in case while a pass runs, nothing makes the old spelling
// again beside it: the download waits for the next pass.
TEST_F(SyncTest, ServerItemsGoIntoTheLocalSpellingOfAFolder) {
  WriteLocal("Docs/a.txt", "a");
  ASSERT_TRUE(Settle());
  auto docs = base_.Get("docs");
  ASSERT_TRUE(docs);
  ASSERT_TRUE(server_->RenameItem(acct_.workspace_id, docs->remote_id, "docs").ok());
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
TEST_F(SyncTest, AKeptCopyTakesANameFreeInEveryCase) {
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

// The user makes "Report.txt" while a pass downloads the new "report.txt"
// into the same folder. On a disk that tells case apart the download waits
// (both names side by side would be one item to the engine, never synced);
// on one that does not, the user's file is kept as a conflicted copy. Either
// way both versions are kept and the next passes settle.
TEST_F(SyncTest, ANewItemBesideANameMadeMeanwhileInOtherCase) {
  PutRemote("report.txt", "the server's");
  PassOutcome o = Pass([&] { WriteLocal("Report.txt", "mine"); });
  EXPECT_EQ(o.result.failed, 0);
  if (fs_->OS() != pathx::OS::kWindows) {
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", "Report.txt"}));
  }
  ASSERT_TRUE(Settle());
  std::multiset<std::string> contents;
  for (const std::string& name : LocalNames()) {
    if (name != ".pellix-tmp") contents.insert(ReadLocal(name));
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"mine", "the server's"}));
  std::set<std::string> keys;
  for (const std::string& name : LocalNames()) {
    EXPECT_TRUE(keys.insert(pathx::FoldName(name)).second) << "two names differ only in case: " << name;
  }
}

// The same when the user's name differs only in its normalization: the
// user writes "Café.txt" decomposed (NFD) while a pass downloads the
// composed "Café.txt". No disk tells the two apart as one name, so on every
// disk the download waits, and the next passes keep both versions.
TEST_F(SyncTest, ANewItemBesideANameMadeMeanwhileInOtherForm) {
  const std::string nfc = "Caf\xc3\xa9.txt", nfd = "Cafe\xcc\x81.txt";
  PutRemote(nfc, "the server's");
  PassOutcome o = Pass([&] { WriteLocal(nfd, "mine"); });
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{".pellix-tmp", nfd}));
  ASSERT_TRUE(Settle());
  std::multiset<std::string> contents;
  std::set<std::string> keys;
  for (const std::string& name : LocalNames()) {
    if (name == ".pellix-tmp") continue;
    contents.insert(ReadLocal(name));
    EXPECT_TRUE(keys.insert(pathx::FoldName(name)).second) << "two names are one item: " << name;
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"mine", "the server's"}));
}

TEST_F(SyncTest, EditedOnBothSides) {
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

TEST_F(SyncTest, FirstSyncSameNameBothSides) {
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

// The folder selection changed after the plan was made: nothing in a
// folder left out since is acted on or recorded, and no removal takes a
// folder that holds one. The local folder was taken off this computer at
// the user's word; its absence is not a deletion to carry to the server.
TEST_F(SyncTest, FoldersLeftOutSinceThePlanAreNotTouched) {
  WriteLocal("keep/gone/a.txt", "a");
  WriteLocal("keep/b.txt", "b");
  WriteLocal("out/c.txt", "c");
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(fs_->RemoveAll(Abs("keep")).ok());
  PutRemote("out/new.txt", "new");
  std::vector<std::string> excluded;
  PassOutcome o = Pass([&] { excluded = {"keep/gone", "out"}; },
                       [&](Settings& s) { s.excluded = [&] { return excluded; }; });
  ASSERT_TRUE(o.plan.Work());
  EXPECT_GT(o.result.skipped, 0);
  EXPECT_TRUE(o.result.retry);
  localserver::testing::AdminTree t = RemoteTree();
  for (const char* p : {"keep/gone/a.txt", "keep/b.txt", "out/new.txt"}) {
    const localserver::testing::AdminItem* item = RemoteItem(t, p);
    ASSERT_NE(item, nullptr) << p;
    EXPECT_FALSE(item->in_trash) << p;
  }
  EXPECT_FALSE(LocalExists("out/new.txt"));
  EXPECT_FALSE(base_.Get("out/new.txt"));
  EXPECT_TRUE(StoredBase() == base_);
}

}  // namespace
}  // namespace pellix::exec::testing
