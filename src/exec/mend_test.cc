// The executor's guards against acting on a premise that is no longer true:
// a rename that clears a name clash, adoption of a file edited meanwhile,
// local changes to items that are not what the plan saw, a staging file that
// is already complete, and server actions whose answer was lost.
#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "exec/exec_test_util.h"
#include "exec/executor_internal.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::exec::testing {
namespace {

using localserver::testing::AdminItem;
using localserver::testing::AdminTree;
using plan::OpKind;
using plan::ProblemKind;

using MendTest = ExecTest;

bool hasProblem(const RunResult& r, const std::string& path, ProblemKind kind, bool retrying) {
  for (const plan::Problem& p : r.problems) {
    if (p.path == path && p.kind == kind && p.retrying == retrying) return true;
  }
  return false;
}

// A rename that only clears a name clash names the key of the sibling that
// keeps its name; the sibling's server id must stay under that key, or what
// goes into the sibling lands in the renamed item.
TEST_F(MendTest, ClashRenameTouchesOnlyItsKey) {
  WriteLocal("docs/keep.txt", "k");
  WriteLocal("other/o.txt", "o");
  ASSERT_TRUE(Settle());
  auto other = base_.Get("other");
  ASSERT_TRUE(other);
  WriteLocal("docs/new.txt", "new");
  auto node = plan::StatNode(*fs_, root_, "docs/new.txt");
  ASSERT_TRUE(node.ok() && node->has_value());

  plan::Op clash;
  clash.kind = OpKind::kRemoteRename;
  clash.path = "docs";  // From empty: the base does not move
  clash.id = other->remote_id;
  clash.name = "other renamed";
  clash.phase = plan::OpPhase::kCaseClash;
  plan::Op up;
  up.kind = OpKind::kUpload;
  up.path = "docs/new.txt";
  up.name = "new.txt";
  up.size = (*node)->size;
  up.mtime_nano = (*node)->mtime_nano;
  up.ident = (*node)->ident;
  RunResult r = RunOps({clash, up});
  EXPECT_EQ(r.done, 2);
  AdminTree t = RemoteTree();
  EXPECT_NE(RemoteItem(t, "docs/new.txt"), nullptr);
  EXPECT_EQ(RemoteItem(t, "other renamed/new.txt"), nullptr);
}

// A metadata refresh adopts the file as the scan saw it. Edited after the
// scan, it must not be recorded as synced: the edit would never go up.
TEST_F(MendTest, AdoptionSkipsAFileEditedSinceTheScan) {
  WriteLocal("a.txt", "version 1");
  ASSERT_TRUE(Settle());
  PutRemote("a.txt", "version 1", 1600000000000);  // same bytes, another time
  PassOutcome o = Pass([&] { WriteLocal("a.txt", "version 2, longer", 20); });
  ASSERT_EQ(o.plan.ops.size(), 1u);
  EXPECT_EQ(o.plan.ops[0].kind, OpKind::kAdopt);
  EXPECT_EQ(o.result.skipped, 1);
  EXPECT_TRUE(o.result.retry);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RemoteItem(RemoteTree(), "a.txt")->sha256, Sha256Hex("version 2, longer"));
}

// Before any local move, trash or promotion over an existing file, the item
// must still be the one the plan saw.
TEST_F(MendTest, LocalChangesActOnlyOnWhatThePlanSaw) {
  struct Case {
    const char* name;
    std::function<void(MendTest*)> setup;        // after the first sync
    std::function<void(MendTest*)> behind;       // between plan and run
    std::function<void(MendTest*, const RunResult&)> check;
  };
  const Case cases[] = {
      {"move of a file edited since the scan",
       [](MendTest* t) {
         AdminTree tr = t->RemoteTree();
         auto dst = t->server_->MakeFolder(t->acct_.workspace_id, "dst");
         ASSERT_TRUE(dst.ok());
         ASSERT_TRUE(t->server_->MoveItem(t->acct_.workspace_id, t->RemoteItem(tr, "f.txt")->id, *dst).ok());
       },
       [](MendTest* t) { t->WriteLocal("f.txt", "edited after the scan", 20); },
       [](MendTest* t, const RunResult& r) {
         EXPECT_EQ(t->ReadLocal("f.txt"), "edited after the scan");
         EXPECT_FALSE(t->LocalExists("dst/f.txt"));
         EXPECT_TRUE(hasProblem(r, "f.txt", ProblemKind::kSkipped, true));
       }},
      {"trash of a file replaced by another of the same size and time",
       [](MendTest* t) {
         AdminTree tr = t->RemoteTree();
         ASSERT_TRUE(t->server_->DeleteItem(t->acct_.workspace_id, t->RemoteItem(tr, "f.txt")->id).ok());
       },
       [](MendTest* t) {
         auto info = t->fs_->Lstat(t->Abs("f.txt"));
         ASSERT_TRUE(info.ok());
         t->WriteLocal("g.tmp", "FIRST");  // same size as "first"
         ASSERT_TRUE(t->fs_->Chtimes(t->Abs("g.tmp"), info->mod_time).ok());
         ASSERT_TRUE(t->fs_->Rename(t->Abs("g.tmp"), t->Abs("f.txt")).ok());
       },
       [](MendTest* t, const RunResult& r) {
         EXPECT_EQ(t->ReadLocal("f.txt"), "FIRST");
         EXPECT_EQ(r.skipped, 1);
       }},
      {"trash of a folder that received a new file",
       [](MendTest* t) {
         AdminTree tr = t->RemoteTree();
         ASSERT_TRUE(t->server_->DeleteItem(t->acct_.workspace_id, t->RemoteItem(tr, "dir")->id).ok());
       },
       [](MendTest* t) { t->WriteLocal("dir/new.txt", "new here", 20); },
       [](MendTest* t, const RunResult& r) {
         EXPECT_EQ(t->ReadLocal("dir/new.txt"), "new here");
         EXPECT_EQ(t->ReadLocal("dir/in.txt"), "in");
         EXPECT_TRUE(hasProblem(r, "dir", ProblemKind::kSkipped, true));
       }},
      {"download over a file edited since the scan",
       [](MendTest* t) { t->PutRemote("f.txt", "server's new version"); },
       [](MendTest* t) { t->WriteLocal("f.txt", "local edit", 20); },
       [](MendTest* t, const RunResult& r) {
         EXPECT_EQ(t->ReadLocal("f.txt"), "server's new version");
         EXPECT_EQ(t->ReadLocal("f (conflicted copy LAPTOP 2024-05-01).txt"), "local edit");
         EXPECT_TRUE(hasProblem(r, "f.txt", ProblemKind::kConflict, false));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteLocal("f.txt", "first");
    WriteLocal("dir/in.txt", "in");
    ASSERT_TRUE(Settle());
    c.setup(this);
    PassOutcome o = Pass([&] { c.behind(this); });
    c.check(this, o.result);
    // Whatever was left alone is synced by the passes after.
    EXPECT_TRUE(Settle());
  }
}

// A staging file that already holds the whole file is verified, not asked
// for with an empty range (which the server refuses, restarting the whole
// download); one holding a part is resumed from where it ends.
TEST_F(MendTest, StagingFilesAreVerifiedOrResumed) {
  const std::string content = std::string(300000, 'x') + "tail";
  struct Case {
    const char* name;
    size_t present;
    std::string fault;  // the download GET must not be made, or must resume
  };
  const Case cases[] = {
      {"complete", content.size(), "download:500*inf"},
      {"half", content.size() / 2, ""},
      {"larger than the file", content.size() + 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty() && SharedServer()) {
      std::cerr << "case skipped: " << kSharedServer << "\n";
      continue;
    }
    std::string path = std::string(c.name) + ".bin";
    std::string id = PutRemote(path, content);
    ASSERT_TRUE(fs_->MkdirAll(Abs(kStagingDirName), 0700).ok());
    std::string staging = fsx::JoinPath(Abs(kStagingDirName), StagingName(pathx::Fold(path), id));
    std::string part = c.present <= content.size() ? content.substr(0, c.present)
                                                   : content + std::string(10, 'z');
    WriteLocal(std::string(kStagingDirName) + "/" + StagingName(pathx::Fold(path), id), part);
    state::JournalRecord rec;
    rec.id = "dl:" + pathx::Fold(path);
    rec.kind = state::JournalKind::kDownload;
    rec.path = path;
    rec.staging = staging;
    ASSERT_TRUE(store_->AddJournal(rec).ok());
    if (!c.fault.empty()) {
      ASSERT_TRUE(server_->SetFault(c.fault).ok());
    }
    PassOutcome o = Pass();
    if (!c.fault.empty()) {
      ASSERT_TRUE(server_->ClearFaults().ok());
    }
    EXPECT_EQ(o.result.failed, 0);
    EXPECT_EQ(ReadLocal(path), content);
    EXPECT_FALSE(fs_->Lstat(staging).ok());
  }
  auto journal = store_->Journal();
  ASSERT_TRUE(journal.ok());
  EXPECT_TRUE(journal->empty());
}

// Server changes whose answer was lost: the connection closes after the
// server acted. Nothing may happen twice, and nothing is reported as done
// that did not happen.
TEST_F(MendTest, LostAnswersNeitherRepeatNorLie) {
  if (SharedServer()) GTEST_SKIP() << kSharedServer;
  struct Case {
    const char* name;
    std::function<void(MendTest*)> change;  // after the first sync
    std::string fault;
    std::function<void(MendTest*, const AdminTree&)> check;  // after settling
  };
  auto only = [](const AdminTree& t, const std::string& prefix) {
    int n = 0;
    for (const auto& it : t.items) {
      if (!it.in_trash && it.path.rfind(prefix, 0) == 0) n++;
    }
    return n;
  };
  const Case cases[] = {
      {"rename", [](MendTest* t) { ASSERT_TRUE(t->fs_->RenameNoReplace(t->Abs("a.txt"), t->Abs("b.txt")).ok()); },
       "rename:drop_after*inf",
       [](MendTest* t, const AdminTree& tr) {
         EXPECT_NE(t->RemoteItem(tr, "b.txt"), nullptr);
         EXPECT_EQ(t->RemoteItem(tr, "a.txt"), nullptr);
       }},
      {"move",
       [](MendTest* t) {
         Error e = t->fs_->RenameNoReplace(t->Abs("a.txt"), t->Abs("d/a.txt"));
         ASSERT_TRUE(e.ok()) << e.Text();
       },
       "paste:drop_after",
       [](MendTest* t, const AdminTree& tr) { EXPECT_NE(t->RemoteItem(tr, "d/a.txt"), nullptr); }},
      {"delete", [](MendTest* t) { ASSERT_TRUE(t->fs_->Remove(t->Abs("a.txt")).ok()); },
       "sync_delete:drop_after*inf",
       [](MendTest* t, const AdminTree& tr) {
         EXPECT_EQ(t->RemoteItem(tr, "a.txt"), nullptr);
         EXPECT_NE(t->RemoteItem(tr, "Deleted files/a.txt"), nullptr);
         EXPECT_EQ(t->RemoteItem(tr, "Deleted files/a (2).txt"), nullptr);
       }},
      {"upload start", [](MendTest* t) { t->WriteLocal("n.txt", std::string(70000, 'n')); },
       "upload_init:drop_after",
       [&](MendTest* t, const AdminTree& tr) {
         EXPECT_NE(t->RemoteItem(tr, "n.txt"), nullptr);
         EXPECT_EQ(only(tr, "n "), 0) << "a second copy";
       }},
      {"upload completion", [](MendTest* t) { t->WriteLocal("n.txt", "new file"); },
       "upload_complete:drop_after",
       [&](MendTest* t, const AdminTree& tr) {
         EXPECT_NE(t->RemoteItem(tr, "n.txt"), nullptr);
         EXPECT_EQ(only(tr, "n "), 0) << "a second copy";
       }},
      {"empty file", [](MendTest* t) { t->WriteLocal("e.txt", ""); }, "sync_put_empty:drop_after",
       [&](MendTest* t, const AdminTree& tr) {
         EXPECT_NE(t->RemoteItem(tr, "e.txt"), nullptr);
         EXPECT_EQ(only(tr, "e "), 0) << "a second copy";
       }},
      {"folder", [](MendTest* t) { ASSERT_TRUE(t->fs_->MkdirAll(t->Abs("f"), 0755).ok()); },
       "create_folder:drop_after",
       [&](MendTest* t, const AdminTree& tr) {
         EXPECT_NE(t->RemoteItem(tr, "f"), nullptr);
         EXPECT_EQ(only(tr, "f "), 0) << "a second folder";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteLocal("a.txt", "a");
    ASSERT_TRUE(fs_->MkdirAll(Abs("d"), 0755).ok());
    ASSERT_TRUE(Settle());
    c.change(this);
    ASSERT_TRUE(server_->SetFault(c.fault).ok());
    PassOutcome o = Pass();
    ASSERT_TRUE(server_->ClearFaults().ok());
    // Whatever the pass reported done is there, and the passes after find
    // at most metadata to refresh.
    for (const plan::Activity& a : o.result.activity) {
      SCOPED_TRACE(a.action + " " + a.path);
      plan::Plan next = makePlan();
      for (const plan::Op& op : next.ops) {
        EXPECT_TRUE(op.kind == OpKind::kAdopt || op.path != a.path) << plan::String(op.kind);
      }
    }
    ASSERT_TRUE(Settle());
    c.check(this, RemoteTree());
  }
}

// A download cut short keeps its part-file for the next attempt, found
// again by its path and server id; once the file has moved on the server,
// no attempt comes back to it, and the run that fetches the file at its
// new place drops the old part-file and its record instead of keeping both
// for good.
TEST_F(MendTest, APartFileNoDownloadResumesIsDropped) {
  const std::string content = std::string(5000, 'p') + "end";
  std::string id = PutRemote("old.bin", content);
  const std::string part =
      std::string(kStagingDirName) + "/" + StagingName(pathx::Fold("old.bin"), id);
  WriteLocal(part, content.substr(0, 1000));
  state::JournalRecord dl;
  dl.id = "dl:old.bin";
  dl.kind = state::JournalKind::kDownload;
  dl.path = "old.bin";
  dl.staging = Abs(part);
  dl.remote_id = id;
  dl.size = static_cast<int64_t>(content.size());
  ASSERT_TRUE(store_->AddJournal(dl).ok());
  ASSERT_TRUE(server_->RenameItem(acct_.workspace_id, id, "new.bin").ok());

  PassOutcome o = Pass();
  EXPECT_EQ(o.result.failed, 0);
  EXPECT_EQ(ReadLocal("new.bin"), content);
  EXPECT_FALSE(LocalExists("old.bin"));
  EXPECT_EQ(LocalNames(kStagingDirName), std::vector<std::string>{});
  auto journal = store_->Journal();
  ASSERT_TRUE(journal.ok());
  EXPECT_TRUE(journal->empty());
}

// Another device's version of a file that lands after the plan, while this
// computer uploads its own edit of the same file, must survive: the upload
// replaces the file by its id, so it is not completed, and the next passes
// keep both versions. With nobody else touching the file the upload goes
// through.
TEST_F(MendTest, AReplacingUploadNeverOverwritesAnotherDevicesVersion) {
  const std::string big = std::string(300000, 'm') + "mine";
  struct Case {
    const char* name;
    std::string mine;     // this computer's edit
    const char* theirs;   // another device's version; nullptr: removed there
    bool other_device;    // anything happens there at all
  };
  const Case cases[] = {
      {"edited there", "mine", "theirs", true},
      {"edited there, a larger file", big, "theirs", true},
      {"edited there, emptied here", "", "theirs", true},
      {"removed there", "mine", nullptr, true},
      {"nobody else", "mine", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.name) + ".txt";
    WriteLocal(path, "first");
    ASSERT_TRUE(Settle());
    std::string id = RemoteItem(RemoteTree(), path)->id;
    WriteLocal(path, c.mine, 30);
    PassOutcome o = Pass([&] {
      if (!c.other_device) return;
      if (c.theirs != nullptr) {
        EXPECT_EQ(PutRemote(path, c.theirs), id);
      } else {
        EXPECT_TRUE(server_->DeleteItem(acct_.workspace_id, id).ok());
      }
    });
    ASSERT_EQ(o.plan.ops.size(), 1u);
    EXPECT_EQ(o.plan.ops[0].replace_id, id);
    AdminTree t = RemoteTree();
    const AdminItem* there = RemoteItem(t, path);
    if (!c.other_device) {
      EXPECT_EQ(o.result.done, 1);
      ASSERT_NE(there, nullptr);
      EXPECT_EQ(there->sha256, Sha256Hex(c.mine));
      continue;
    }
    EXPECT_EQ(o.result.done, 0);
    if (c.theirs != nullptr) {
      // (A removed file is refused when the upload starts.)
      EXPECT_EQ(o.result.failed, 0);
      EXPECT_TRUE(hasProblem(o.result, path, ProblemKind::kSkipped, true));
      ASSERT_NE(there, nullptr);
      EXPECT_EQ(there->sha256, Sha256Hex(c.theirs));
    }
    // The abandoned session left nothing to recover.
    auto journal = store_->Journal();
    ASSERT_TRUE(journal.ok());
    EXPECT_TRUE(journal->empty());

    ASSERT_TRUE(Settle(6));
    t = RemoteTree();
    std::set<std::string> contents;
    for (const AdminItem& it : t.items) {
      if (!it.is_dir && !it.in_trash) contents.insert(it.sha256);
    }
    EXPECT_EQ(contents.count(Sha256Hex(c.mine)), 1u);
    if (c.theirs != nullptr) {
      EXPECT_EQ(contents.count(Sha256Hex(c.theirs)), 1u);
      EXPECT_EQ(ReadLocal(path), c.theirs);
    } else {
      EXPECT_EQ(ReadLocal(path), c.mine);
    }
  }
}

}  // namespace
}  // namespace pellix::exec::testing
