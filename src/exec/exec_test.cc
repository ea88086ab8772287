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
