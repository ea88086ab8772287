// Failures on either side: the local server's faults at each kind of
// operation, and disks that fail in ways a real folder cannot be made to on
// demand. Each must end in a retrying problem (or a kept copy), never in a
// success that did not happen or an unverified file in place, and the
// passes after must finish the work.
#include <gtest/gtest.h>

#include <atomic>

#include "api/errors.h"
#include "base/crypto.h"
#include "base/os_error.h"
#include "exec/exec_test_util.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "fsx/testing/fs_wrapper.h"
#include "pathx/path.h"

namespace pellix::exec::testing {
namespace {

using localserver::testing::AdminTree;
using plan::OpKind;
using plan::ProblemKind;

using FaultTest = ExecTest;

// Runs sync passes under injected failures and checks both what each pass reports and what it
// leaves behind. Server failures are rules set on the local test server, and they stay out of
// later passes only because they are cleared right after the faulty one. Disk failures come from
// FaultyFs, a wrapper handed to a single pass in place of the fixture's file system. The two table
// tests rebuild the fixture for each case, sync a starting state, make one change, run the faulty
// pass and then settle without the fault to show that the work still gets finished.
const std::string kBig = std::string(200000, 'b') + "end";

// The path must match in full, so a problem of the whole folder, which has an empty path, does not
// count. The kind is not compared.
bool retryingProblem(const RunResult& r, const std::string& path) {
  for (const plan::Problem& p : r.problems) {
    if (p.path == path && p.retrying) return true;
  }
  return false;
}

TEST_F(FaultTest, ServerFaultsAtEachKindOfOperation) {
  if (SharedServer()) GTEST_SKIP() << kSharedServer;
  // A row pairs a change that calls for an operation with the fault that operation meets. For a
  // rename or a move, path is the new place, "b.txt" and not "a.txt".
  struct Case {
    const char* name;
    std::function<void(FaultTest*)> change;  // after the first sync
    // The rule names a request and what goes wrong with it. Rules ending in *inf are not used up,
    // so attempts repeated within the pass cannot get past them.
    std::string fault;
    std::string path;  // the operation's path
    // The faulty pass must not have put an unverified download in place:
    // the local file there, if any, still holds this.
    const char* local_before = nullptr;
  };
  // kBig is 200,003 bytes long, so the cuts at 1000 and 5000 both fall inside it. The row that
  // changes a.txt downloads over a file already synced, whose old content "a" has to survive.
  const Case cases[] = {
      {"download cut short", [](FaultTest* t) { t->PutRemote("new.bin", kBig); },
       "download:truncate=1000*inf", "new.bin", "<missing>"},
      {"download answers 500", [](FaultTest* t) { t->PutRemote("new.bin", kBig); },
       "download:500*inf", "new.bin", "<missing>"},
      {"download link expired every time", [](FaultTest* t) { t->PutRemote("new.bin", kBig); },
       "download:expired*inf", "new.bin", "<missing>"},
      {"changed file cut short", [](FaultTest* t) { t->PutRemote("a.txt", kBig); },
       "download:truncate=5000*inf", "a.txt", "a"},
      {"download busy", [](FaultTest* t) { t->PutRemote("new.bin", kBig); }, "download:429*inf",
       "new.bin", "<missing>"},
      {"link refused", [](FaultTest* t) { t->PutRemote("new.bin", kBig); },
       "mobile_signed_url:500*inf", "new.bin", "<missing>"},
      {"chunk checksum refused", [](FaultTest* t) { t->WriteLocal("up.bin", kBig); },
       "upload_chunk:reject_chunk*inf", "up.bin"},
      {"chunk connection dropped", [](FaultTest* t) { t->WriteLocal("up.bin", kBig); },
       "upload_chunk:drop*inf", "up.bin"},
      {"upload session gone", [](FaultTest* t) { t->WriteLocal("up.bin", kBig); },
       "upload_complete:gone", "up.bin"},
      {"upload start busy", [](FaultTest* t) { t->WriteLocal("up.bin", kBig); },
       "upload_init:429*inf", "up.bin"},
      {"upload start bad answer", [](FaultTest* t) { t->WriteLocal("up.bin", kBig); },
       "upload_init:badjson*inf", "up.bin"},
      {"folder creation 500", [](FaultTest* t) { ASSERT_TRUE(t->fs_->MkdirAll(t->Abs("new dir"), 0755).ok()); },
       "create_folder:500", "new dir"},
      {"rename 502 page",
       [](FaultTest* t) { ASSERT_TRUE(t->fs_->RenameNoReplace(t->Abs("a.txt"), t->Abs("b.txt")).ok()); },
       "rename:html*inf", "b.txt"},
      {"move dropped",
       [](FaultTest* t) { ASSERT_TRUE(t->fs_->RenameNoReplace(t->Abs("a.txt"), t->Abs("d/a.txt")).ok()); },
       "paste:drop*inf", "d/a.txt"},
      {"delete 500", [](FaultTest* t) { ASSERT_TRUE(t->fs_->Remove(t->Abs("a.txt")).ok()); },
       "sync_delete:500*inf", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp for this test and calls TearDown after it, so tearing
    // down first keeps the pairs matched while each case gets a fresh account.
    TearDown();
    SetUp();
    WriteLocal("a.txt", "a");
    ASSERT_TRUE(fs_->MkdirAll(Abs("d"), 0755).ok());
    // Puts a.txt and d into the base. Without this, renaming, moving or deleting a.txt would not
    // be a change to a known item.
    ASSERT_TRUE(Settle());
    // A failed ASSERT inside one of these lambdas returns from the lambda only; the case itself
    // runs on.
    c.change(this);
    // Set after the change, since Settle and PutRemote use the same server and could meet the
    // fault too early.
    ASSERT_TRUE(server_->SetFault(c.fault).ok());
    PassOutcome o = Pass();
    ASSERT_TRUE(server_->ClearFaults().ok());
    EXPECT_GE(o.result.failed, 1);
    EXPECT_TRUE(o.result.retry);
    EXPECT_TRUE(retryingProblem(o.result, c.path));
    // Activity lists successes alone, so finding the path here would mean the pass claimed work
    // that had failed.
    for (const plan::Activity& a : o.result.activity) EXPECT_NE(a.path, c.path) << "reported done";
    // Null in the rows that change something locally, where no download is at stake. "<missing>"
    // is what ReadLocal gives when there is no file.
    if (c.local_before != nullptr) {
      EXPECT_EQ(ReadLocal(c.path), c.local_before);
    }
    EXPECT_TRUE(Settle());
    // Nothing is left in the working folder once the work is done.
    EXPECT_TRUE(LocalNames(kStagingDirName).empty());
    // The base in the store must equal the one in memory, because a later start has only the
    // stored one to build on.
    EXPECT_TRUE(StoredBase() == base_);
  }
}

// Slow answers are only slow: the work is done and reported once.
TEST_F(FaultTest, SlowAnswersStillSucceed) {
  if (SharedServer()) GTEST_SKIP() << kSharedServer;
  WriteLocal("up.bin", kBig);
  PutRemote("down.bin", kBig);
  ASSERT_TRUE(server_->SetFault("upload_complete:slow=300;download:slow=300;upload_chunk:slow=200*2").ok());
  PassOutcome o = Pass();
  ASSERT_TRUE(server_->ClearFaults().ok());
  EXPECT_EQ(o.result.failed, 0);
  // The upload and the download, each counted once.
  EXPECT_EQ(o.result.done, 2);
  EXPECT_EQ(ReadLocal("down.bin"), kBig);
  EXPECT_EQ(RemoteItem(RemoteTree(), "up.bin")->sha256, Sha256Hex(kBig));
  // No work left in a new plan shows that the base took in both results.
  EXPECT_FALSE(makePlan().Work());
}

// A file system that fails one call the way a real disk sometimes does.
class FaultyFs : public fsx::FsWrapper {
 public:
  using FsWrapper::FsWrapper;
  // An empty hook leaves the call to the wrapped file system. trash and disk_free replace their
  // call altogether, while open and rename_no_replace act as a gate: an error they return becomes
  // the result, and ok lets the real call go ahead.
  std::function<Error(const std::string&)> trash, open, rename_no_replace;
  std::function<void(const std::string&, const std::string&)> after_rename;  // when it succeeded
  std::function<Error(const std::string&)> create;  // for CreateExcl
  std::function<pellix::Result<uint64_t>(const std::string&)> disk_free;
  bool write_fails = false;

  Error Trash(const std::string& p) override { return trash ? trash(p) : FsWrapper::Trash(p); }
  pellix::Result<std::unique_ptr<fsx::File>> Open(const std::string& p) override {
    if (open) {
      if (Error e = open(p); !e.ok()) return e;
    }
    return FsWrapper::Open(p);
  }
  Error RenameNoReplace(const std::string& a, const std::string& b) override {
    if (rename_no_replace) {
      // The hook is given the source path only; after_rename gets both.
      if (Error e = rename_no_replace(a); !e.ok()) return e;
    }
    Error err = FsWrapper::RenameNoReplace(a, b);
    // Runs after the real rename and before the caller regains control, so a test can change the
    // file in exactly that gap.
    if (err.ok() && after_rename) after_rename(a, b);
    return err;
  }
  pellix::Result<uint64_t> DiskFree(const std::string& p) override {
    return disk_free ? disk_free(p) : FsWrapper::DiskFree(p);
  }
  pellix::Result<std::unique_ptr<fsx::File>> CreateExcl(const std::string& p, fsx::FileMode m) override {
    // The real file is created first and only writing to it fails, so the download meets the error
    // with its staging file already on disk.
    auto f = FsWrapper::CreateExcl(p, m);
    if (!f.ok() || !write_fails) return f;
    struct Full : fsx::FileWrapper {
      using FileWrapper::FileWrapper;
      pellix::Result<size_t> Write(std::span<const char>) override {
        return Win32Error("write", 112);  // ERROR_DISK_FULL
      }
    };
    return std::unique_ptr<fsx::File>(std::make_unique<Full>(std::move(*f)));
  }
};

TEST_F(FaultTest, DiskFaults) {
  // One problem has to match path, kind and retrying together. An empty path turns that check off,
  // and the other two fields then have no effect, as in the last row.
  struct Case {
    const char* name;
    std::function<void(FaultTest*)> change;
    std::function<void(FaultyFs&)> fault;
    std::string path;
    ProblemKind kind;
    bool retrying;
    std::function<void(FaultTest*, const RunResult&)> check;
  };
  const Case cases[] = {
      {"not enough free space for a download", [](FaultTest* t) { t->PutRemote("big.bin", kBig); },
       [](FaultyFs& f) { f.disk_free = [](const std::string&) { return pellix::Result<uint64_t>(uint64_t{1000}); }; },
       "big.bin", ProblemKind::kDisk, true,
       [](FaultTest* t, const RunResult& r) {
         // The fault reports 1000 free bytes for a file of 200,003, so the download has to be
         // refused before it creates a staging file.
         EXPECT_TRUE(r.disk_full);
         EXPECT_FALSE(t->LocalExists("big.bin"));
         EXPECT_TRUE(t->LocalNames(kStagingDirName).empty()) << "nothing was written";
       }},
      {"disk full while writing", [](FaultTest* t) { t->PutRemote("big.bin", kBig); },
       [](FaultyFs& f) { f.write_fails = true; }, "big.bin", ProblemKind::kDisk, true,
       [](FaultTest* t, const RunResult& r) {
         // Here the failure comes during the write, so the point is that no partial file shows up
         // under the final name.
         EXPECT_TRUE(r.disk_full);
         EXPECT_FALSE(t->LocalExists("big.bin"));
       }},
      {"file in use by another program", [](FaultTest* t) { t->WriteLocal("a.txt", "changed here", 30); },
       [](FaultyFs& f) {
         // Refuses a.txt alone. The edit "changed here" is 12 bytes long, so a server size other
         // than 12 shows that it was not sent.
         f.open = [](const std::string& p) {
           return fsx::BaseName(p) == "a.txt" ? Win32Error("open " + p, 32) : Error();
         };
       },
       "a.txt", ProblemKind::kAccess, true,
       [](FaultTest* t, const RunResult&) { EXPECT_NE(t->RemoteItem(t->RemoteTree(), "a.txt")->size, 12); }},
      {"access denied to the trash and the removed folder",
       [](FaultTest* t) {
         // Deletes the item on the server by the id the base recorded, so the pass has to remove
         // the local file.
         ASSERT_TRUE(t->server_->DeleteItem(t->acct_.workspace_id, t->base_.Get("a.txt")->remote_id).ok());
       },
       [](FaultyFs& f) {
         // Both ways of taking the file away fail, so a.txt must stay where it is with its
         // content.
         f.trash = [](const std::string& p) { return ErrnoError("trash " + p, 13); };
         f.rename_no_replace = [](const std::string& p) { return ErrnoError("rename " + p, 13); };
       },
       "a.txt", ProblemKind::kAccess, true,
       [](FaultTest* t, const RunResult&) { EXPECT_EQ(t->ReadLocal("a.txt"), "a"); }},
      {"no trash on this volume",
       [](FaultTest* t) {
         ASSERT_TRUE(t->server_->DeleteItem(t->acct_.workspace_id, t->base_.Get("a.txt")->remote_id).ok());
       },
       [](FaultyFs& f) { f.trash = [](const std::string&) { return Error::From(fsx::kErrNoTrash); }; },
       "a.txt", ProblemKind::kSkipped, false,
       [](FaultTest* t, const RunResult& r) {
         // The removal counts as done although the trash refused it: the file is kept under
         // "removed" in the working folder, and the problem that tells the user is not a retrying
         // one.
         EXPECT_EQ(r.failed, 0);
         EXPECT_FALSE(t->LocalExists("a.txt"));
         EXPECT_EQ(t->ReadLocal(std::string(kStagingDirName) + "/removed/a.txt"), "a");
       }},
      {"a move whose rename fails half-way",
       [](FaultTest* t) {
         // The move is made on the server, so the pass has to repeat it locally.
         auto dst = t->server_->MakeFolder(t->acct_.workspace_id, "dst");
         ASSERT_TRUE(dst.ok());
         ASSERT_TRUE(t->server_->MoveItem(t->acct_.workspace_id, t->base_.Get("a.txt")->remote_id, *dst).ok());
       },
       [](FaultyFs& f) {
         // The rename happens, then the call reports an I/O error.
         auto* base = f.base();
         // Renames through the wrapped file system, which does not come back to this hook, and
         // then returns an error, so FaultyFs skips its own rename. The executor is told of a
         // failure while the file already lies in dst.
         f.rename_no_replace = [base](const std::string& p) {
           if (fsx::BaseName(p) != "a.txt") return Error();
           (void)base->RenameNoReplace(p, fsx::AbsOf(fsx::ParentDir(p), "dst/a.txt"));
           return ErrnoError("rename " + p, 5);
         };
       },
       "", ProblemKind::kAccess, false,
       [](FaultTest* t, const RunResult& r) {
         // The file is where the plan wanted it, so the error must not count as a failure, and the
         // base must hold the new path and have dropped the old one.
         EXPECT_EQ(r.failed, 0);
         EXPECT_EQ(t->ReadLocal("dst/a.txt"), "a");
         EXPECT_EQ(t->base_.Get("dst/a.txt")->path, "dst/a.txt");
         EXPECT_FALSE(t->base_.Get("a.txt"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteLocal("a.txt", "a");
    ASSERT_TRUE(Settle());
    c.change(this);
    // Used by the next pass only; the Settle that ends the case runs without it. It is declared
    // outside that pass because the executor holds just a pointer to it.
    FaultyFs faulty(fs_);
    c.fault(faulty);
    PassOutcome o = Pass(nullptr, [&](Settings& s) { s.fs = &faulty; });
    if (!c.path.empty()) {
      bool found = false;
      for (const plan::Problem& p : o.result.problems) {
        if (p.path == c.path && p.kind == c.kind && p.retrying == c.retrying) found = true;
      }
      EXPECT_TRUE(found) << (o.result.problems.empty() ? std::string("no problem")
                                                        : o.result.problems[0].String());
    }
    c.check(this, o.result);
    EXPECT_TRUE(Settle());
  }
}

// An edit that lands on a downloaded file just after its promotion is this
// computer's change: the base records the version that was promoted, so the
// next pass sends the edit instead of taking it for the synced version.
TEST_F(FaultTest, AnEditJustAfterADownloadIsNotTakenForTheSyncedVersion) {
  PutRemote("b.txt", "from the server");
  FaultyFs faulty(fs_);
  bool edited = false;
  faulty.after_rename = [&](const std::string&, const std::string& to) {
    // Matches the destination, since the source is a staging file with a name of its own. The flag
    // limits the edit to the first such rename.
    if (!edited && fsx::BaseName(to) == "b.txt") {
      edited = true;
      WriteLocal("b.txt", "edited right after it arrived", 30);
    }
  };
  PassOutcome o = Pass(nullptr, [&](Settings& s) { s.fs = &faulty; });
  EXPECT_EQ(o.result.failed, 0);
  // Without the edit having happened, the checks below would prove nothing.
  ASSERT_TRUE(edited);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(ReadLocal("b.txt"), "edited right after it arrived");
  const auto* item = RemoteItem(RemoteTree(), "b.txt");
  ASSERT_NE(item, nullptr);
  // The edit is 29 bytes long and the server's first version 15, so the size alone tells which one
  // the server holds.
  EXPECT_EQ(item->size, static_cast<int64_t>(std::string("edited right after it arrived").size()));
}

// A server error that makes further work pointless stops the run: no later
// group starts.
TEST_F(FaultTest, SignedOutStopsTheRun) {
  // Gives one folder and two uploads. The folder belongs to an earlier phase, so its failure has
  // to keep both uploads from starting.
  ASSERT_TRUE(fs_->MkdirAll(Abs("dir"), 0755).ok());
  WriteLocal("dir/x.txt", "x");
  WriteLocal("y.txt", "y");
  // The token is revoked from the callback given to Pass, and the plan must still list all three
  // operations; otherwise the run would have nothing to stop.
  PassOutcome o = Pass([&] { ASSERT_TRUE(server_->Admin("revoke", Json{{"token", acct_.token}}).ok()); });
  ASSERT_GE(o.plan.ops.size(), 3u);
  ASSERT_FALSE(o.result.fatal.ok());
  EXPECT_TRUE(api::IsKind(o.result.fatal, api::Kind::kUnauthorized));
  EXPECT_EQ(o.result.failed, 1);  // the folder; no transfer started
  ASSERT_EQ(o.result.problems.size(), 1u);
  EXPECT_EQ(o.result.problems[0].kind, ProblemKind::kServer);
  EXPECT_FALSE(o.result.problems[0].retrying);
}

// Running out of storage is not fatal, unlike being signed out: each file alone exceeds the quota
// of 1000, and both are tried and reported.
TEST_F(FaultTest, StorageFull) {
  ASSERT_TRUE(server_->SetQuota(acct_.workspace_id, 1000).ok());
  WriteLocal("five.bin", std::string(5000, '5'));
  WriteLocal("two.bin", std::string(2000, '2'));
  PassOutcome o = Pass();
  EXPECT_TRUE(o.result.quota_hit);
  // The larger of the two refused sizes, not their sum of 7000.
  EXPECT_EQ(o.result.quota_shortfall, 5000);
  ASSERT_EQ(o.result.problems.size(), 2u);
  EXPECT_EQ(o.result.problems[0].path, "five.bin");  // sorted by path
  EXPECT_EQ(o.result.problems[1].path, "two.bin");
  for (const plan::Problem& p : o.result.problems) EXPECT_EQ(p.kind, ProblemKind::kTooBig);
}

}  // namespace
}  // namespace pellix::exec::testing
