// The executor's own bookkeeping: the working folder's recovery, rebasing,
// parent ids, the link checks, the stable-age rule and upload sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "exec/exec_test_util.h"
#include "exec/executor_internal.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "fsx/testing/fs_wrapper.h"
#include "pathx/path.h"
#include "testsupport/gate.h"
#include "testsupport/wait.h"
#include "testsupport/wine.h"

namespace pellix::exec::testing {
namespace {

using plan::OpKind;

using CoreTest = ExecTest;

TEST_F(CoreTest, RecoverStagingKeepsWhatTheJournalClaims) {
  std::string tmp = Abs(kStagingDirName);
  WriteLocal(".pellix-tmp/dl-0000000000000001.part", "claimed");
  WriteLocal(".pellix-tmp/dl-0000000000000002.part", "stray");
  WriteLocal(".pellix-tmp/notes.txt", "not ours");
  // A replaced version whose promotion finished but whose clean-up failed:
  // no record claims it, and it goes to the trash.
  WriteLocal(".pellix-tmp/prev-0000000000000004", "replaced version");
  WriteLocal(".pellix-tmp/removed/dl-0000000000000003.part", "kept copy");
  ASSERT_TRUE(fs_->MkdirAll(fsx::JoinPath(tmp, "dl-folder"), 0700).ok());
  state::JournalRecord dl;
  dl.id = "dl:a.bin";
  dl.kind = state::JournalKind::kDownload;
  dl.path = "a.bin";
  dl.staging = fsx::JoinPath(tmp, "dl-0000000000000001.part");
  ASSERT_TRUE(store_->AddJournal(dl).ok());
  auto session = client_->UploadInit(Context::Background(),
                                     api::UploadInitReq{"u.bin", 100, "", true, 0, "", ""});
  ASSERT_TRUE(session.ok()) << session.error().Text();
  state::JournalRecord up;
  up.id = "up:u.bin";
  up.kind = state::JournalKind::kUpload;
  up.path = "u.bin";
  up.upload_key = session->key;
  ASSERT_TRUE(store_->AddJournal(up).ok());

  Executor ex(settings());
  auto n = ex.RecoverStaging(Context::Background());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(LocalNames(kStagingDirName),
            (std::vector<std::string>{"dl-0000000000000001.part", "dl-folder", "notes.txt", "removed"}));
  EXPECT_EQ(LocalNames(std::string(kStagingDirName) + "/removed"),
            (std::vector<std::string>{"dl-0000000000000003.part"}));
  auto journal = store_->Journal();
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].id, "dl:a.bin");
  // The interrupted upload's session is gone from the server.
  auto uploads = server_->Admin("uploads");
  ASSERT_TRUE(uploads.ok());
  EXPECT_EQ(uploads->dump().find(session->key), std::string::npos);

  // No working folder at all (a sync folder just chosen) is no error, and
  // the records are still gone through: the download has nothing left to
  // resume, and an interrupted upload's session is given up.
  ASSERT_TRUE(fs_->RemoveAll(tmp).ok());
  auto again = client_->UploadInit(Context::Background(),
                                   api::UploadInitReq{"u.bin", 100, "", true, 0, "", ""});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  up.upload_key = again->key;
  ASSERT_TRUE(store_->AddJournal(up).ok());
  auto none = Executor(settings()).RecoverStaging(Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  journal = store_->Journal();
  ASSERT_TRUE(journal.ok());
  EXPECT_TRUE(journal->empty());
  uploads = server_->Admin("uploads");
  ASSERT_TRUE(uploads.ok());
  EXPECT_EQ(uploads->dump().find(again->key), std::string::npos);
}

TEST_F(CoreTest, RecoverStagingKeepsAnUploadRecordTheServerCouldNotGiveUp) {
  if (SharedServer()) GTEST_SKIP() << kSharedServer;
  // Only a failure that may pass keeps the record; the session's end (an
  // abort of an unknown session succeeds) drops it.
  const char* transient[] = {"upload_abort:500*inf", "upload_abort:drop*inf",
                             "upload_abort:html=503*inf"};
  for (const char* fault : transient) {
    SCOPED_TRACE(fault);
    auto session = client_->UploadInit(Context::Background(),
                                       api::UploadInitReq{"u.bin", 100, "", true, 0, "", ""});
    ASSERT_TRUE(session.ok()) << session.error().Text();
    state::JournalRecord up;
    up.id = "up:u.bin";
    up.kind = state::JournalKind::kUpload;
    up.path = "u.bin";
    up.upload_key = session->key;
    ASSERT_TRUE(store_->AddJournal(up).ok());

    ASSERT_TRUE(server_->SetFault(fault).ok());
    auto n = Executor(settings()).RecoverStaging(Context::Background());
    ASSERT_TRUE(server_->ClearFaults().ok());
    ASSERT_TRUE(n.ok()) << n.error().Text();
    auto journal = store_->Journal();
    ASSERT_TRUE(journal.ok());
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ((*journal)[0].upload_key, session->key);
    auto uploads = server_->Admin("uploads");
    ASSERT_TRUE(uploads.ok());
    EXPECT_NE(uploads->dump().find(session->key), std::string::npos);

    // The next tidy gives the session up and forgets it.
    ASSERT_TRUE(Executor(settings()).RecoverStaging(Context::Background()).ok());
    journal = store_->Journal();
    ASSERT_TRUE(journal.ok());
    EXPECT_TRUE(journal->empty());
    uploads = server_->Admin("uploads");
    ASSERT_TRUE(uploads.ok());
    EXPECT_EQ(uploads->dump().find(session->key), std::string::npos);
  }
}

// A version moved aside for a download that a crash cut short goes back
// into its folder also when the folder's name on disk is written
// decomposed (NFD): the record names the composed sync path, and a folder
// of that spelling is not there.
TEST_F(CoreTest, RecoverStagingPutsBackIntoAFolderNamedDecomposed) {
  const std::string dir = "Cafe\xcc\x81", dir_nfc = "Caf\xc3\xa9";
  ASSERT_TRUE(fs_->MkdirAll(Abs(dir), 0755).ok());
  WriteLocal(".pellix-tmp/prev-0000000000000005", "the synced version");
  state::JournalRecord dl;
  dl.id = "dl:" + pathx::Fold(dir_nfc + "/a.txt");
  dl.kind = state::JournalKind::kDownload;
  dl.path = dir_nfc + "/a.txt";
  dl.staging = fsx::JoinPath(Abs(kStagingDirName), "dl-0000000000000005.part");
  dl.extra = fsx::JoinPath(Abs(kStagingDirName), "prev-0000000000000005");
  ASSERT_TRUE(store_->AddJournal(dl).ok());

  auto n = Executor(settings()).RecoverStaging(Context::Background());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(ReadLocal(dir + "/a.txt"), "the synced version");
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{kStagingDirName, dir}));
  EXPECT_TRUE(LocalNames(kStagingDirName).empty());
}

// A crash after the downloaded version took the file's place but before the
// replaced one was removed leaves nothing to put back: the replaced version
// goes to the trash, not beside the file as a conflicted copy (only one side
// changed the file). A file that is not the version the download brought is
// still kept beside it.
TEST_F(CoreTest, RecoverStagingTrashesTheVersionAPromotionReplaced) {
  const std::string fresh = "the downloaded version";
  struct Case {
    const char* in_place;
    bool copy;
  } cases[] = {{"the downloaded version", false}, {"an edit made since", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_place);
    for (const std::string& n : LocalNames()) {
      if (n != kStagingDirName) {
        ASSERT_TRUE(fs_->RemoveAll(Abs(n)).ok());
      }
    }
    WriteLocal("a.txt", c.in_place);
    WriteLocal(".pellix-tmp/prev-0000000000000006", "the synced version");
    state::JournalRecord dl;
    dl.id = "dl:a.txt";
    dl.kind = state::JournalKind::kDownload;
    dl.path = "a.txt";
    dl.staging = fsx::JoinPath(Abs(kStagingDirName), "dl-0000000000000006.part");
    dl.extra = fsx::JoinPath(Abs(kStagingDirName), "prev-0000000000000006");
    dl.size = static_cast<int64_t>(fresh.size());
    dl.sha256 = Sha256Hex(fresh);
    ASSERT_TRUE(store_->AddJournal(dl).ok());

    auto n = Executor(settings()).RecoverStaging(Context::Background());
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(ReadLocal("a.txt"), c.in_place);
    std::vector<std::string> names = LocalNames();
    EXPECT_EQ(names.size(), c.copy ? 3u : 2u) << ::testing::PrintToString(names);
    EXPECT_TRUE(LocalNames(kStagingDirName).empty());
    EXPECT_TRUE(store_->Journal()->empty());
  }
}

TEST_F(CoreTest, RebaseMovesTheFolderAndWhatIsBelowOnly) {
  state::Base base;
  for (const char* p : {"A", "A/x", "AB/y"}) {
    state::Entry e;
    e.path = p;
    e.is_dir = std::string(p).find('/') == std::string::npos;
    base.Put(e);
  }
  BaseLedger ledger(base, store_.get(), nullptr, nullptr);
  ledger.Rebase("A", "B");
  EXPECT_TRUE(base.Get("b") && base.Get("b/x") && base.Get("ab/y"));
  EXPECT_FALSE(base.Get("a") || base.Get("a/x"));
  EXPECT_EQ(base.Get("b/x")->path, "B/x");
  // A rename in letter case only keeps the keys: the stored entries survive
  // because the deletions of the old ones are written before the new ones.
  ledger.Rebase("B", "b");
  ledger.Flush();
  state::Base stored = StoredBase();
  ASSERT_TRUE(stored.Get("b") && stored.Get("b/x"));
  EXPECT_EQ(stored.Get("b/x")->path, "b/x");
  EXPECT_FALSE(stored.Get("a") || stored.Get("a/x") || stored.Get("ab/y"));
}

// An operation's changes reach the store together when it ends, with the
// removal of its journal record; a change made outside one goes at once,
// and one in a folder left out meanwhile goes nowhere.
TEST_F(CoreTest, AnOperationsChangesReachTheStoreWhole) {
  state::Base base;
  BaseLedger ledger(base, store_.get(), [](std::string_view p) { return p.starts_with("out/"); },
                    nullptr);
  state::JournalRecord rec;
  rec.id = "up:a.txt";
  rec.kind = state::JournalKind::kUpload;
  rec.path = "a.txt";
  ASSERT_TRUE(store_->AddJournal(rec).ok());
  auto entry = [](const char* path) {
    state::Entry e;
    e.path = path;
    return e;
  };
  {
    BaseLedger::OpScope op(ledger);
    ledger.Put(entry("a.txt"));
    ledger.DropJournalWithBase(rec.id);
    ledger.Flush();
    EXPECT_TRUE(base.Get("a.txt"));
    EXPECT_FALSE(StoredBase().Get("a.txt"));
    EXPECT_EQ(store_->Journal()->size(), 1u);
    op.Finish();
  }
  ledger.Flush();
  EXPECT_TRUE(StoredBase().Get("a.txt"));
  EXPECT_TRUE(store_->Journal()->empty());
  ledger.Put(entry("b.txt"));
  ledger.Put(entry("out/c.txt"));
  ledger.Flush();
  EXPECT_TRUE(StoredBase().Get("b.txt"));
  EXPECT_FALSE(base.Get("out/c.txt") || StoredBase().Get("out/c.txt"));
}

// Holds every opening of one file until let go, so a transfer of it stays
// under way while the others finish.
class HoldingFs : public fsx::FsWrapper, public testsupport::Gate {
 public:
  HoldingFs(fsx::FS* base, std::string held) : FsWrapper(base), held_(std::move(held)) { Arm(); }
  pellix::Result<std::unique_ptr<fsx::File>> Open(const std::string& path) override {
    wait(path);
    return FsWrapper::Open(path);
  }
  pellix::Result<std::unique_ptr<fsx::File>> OpenNoFollow(const std::string& path) override {
    wait(path);
    return FsWrapper::OpenNoFollow(path);
  }

 private:
  void wait(const std::string& path) {
    if (path.size() < held_.size() || path.compare(path.size() - held_.size(), held_.size(), held_) != 0) {
      return;
    }
    Pass();
  }
  const std::string held_;
};

// A crash while one transfer is still under way: the transfers that had
// finished are in the store already, so the next run (which starts from
// the store) sees them synced, and an edit made here after the crash goes
// up as a plain upload, not as a conflict with this computer's own upload.
TEST_F(CoreTest, FinishedTransfersAreStoredWhileOthersRun) {
  const std::vector<std::string> done = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& p : done) WriteLocal(p, "first " + p);
  WriteLocal("slow.txt", "held up");
  HoldingFs holding(fs_, "slow.txt");
  std::jthread run([&] {
    (void)Pass(nullptr, [&](Settings& s) {
      s.fs = &holding;
      s.transfers = 4;
    });
  });
  auto storedAll = [&] {
    state::Base stored = StoredBase();
    for (const std::string& p : done) {
      if (!stored.Get(pathx::Fold(p))) return false;
    }
    return true;
  };
  bool stored = testsupport::WaitUntil(storedAll, std::chrono::seconds(30));
  // What a crash now would leave for the next run.
  state::Base at_crash = StoredBase();
  holding.Release();
  run.join();
  ASSERT_TRUE(stored) << "finished transfers were not in the store while another ran";

  base_ = at_crash;
  WriteLocal("a.txt", "edited after the crash", 30);
  plan::Plan p = makePlan();
  // (The transfer under way at the crash is in doubt: the next run finds
  // the same file on both sides and compares their contents.)
  int uploads = 0;
  for (const plan::Op& op : p.ops) {
    if (op.path == "slow.txt") continue;
    SCOPED_TRACE(op.path);
    EXPECT_EQ(op.path, "a.txt");
    EXPECT_EQ(op.kind, OpKind::kUpload);
    ++uploads;
  }
  EXPECT_EQ(uploads, 1);
}

// A run stopped right after the server completed an upload, before the
// base recorded it: the journal still holds what was being completed. The
// next run records the upload before it plans, so an edit made since goes
// up over it rather than into a conflicted copy; a completion the server
// never made records nothing.
TEST_F(CoreTest, AnUploadCompletedJustBeforeACrashIsRecognised) {
  WriteLocal("doc.txt", "sent just before the crash");
  Pass();
  std::optional<state::Entry> sent = StoredBase().Get("doc.txt");
  ASSERT_TRUE(sent && !sent->synced_sha.empty());
  struct Case {
    const char* name;
    std::string sha;
    bool recorded;
  } cases[] = {
      {"completed", sent->synced_sha, true},
      {"never completed", std::string(64, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state such a crash leaves behind.
    ASSERT_TRUE(store_->DeleteEntry("doc.txt").ok());
    state::JournalRecord rec;
    rec.id = "up:doc.txt";
    rec.kind = state::JournalKind::kUpload;
    rec.path = "doc.txt";
    rec.upload_key = "session";
    rec.size = sent->local_size;
    rec.mtime_ms = sent->local_mtime_unix_nano / 1000000;
    rec.sha256 = c.sha;
    rec.extra = std::to_string(sent->local_mtime_unix_nano);
    ASSERT_TRUE(store_->AddJournal(rec).ok());

    base_ = StoredBase();
    plan::RemoteSnapshot remote;
    (void)makePlan(nullptr, &remote);
    pellix::Result<int> n = RecordCompletedUploads(*store_, remote, base_);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, c.recorded ? 1 : 0);
    EXPECT_EQ(StoredBase().Get("doc.txt").has_value(), c.recorded);
    if (c.recorded) {
      WriteLocal("doc.txt", "edited after the crash", 30);
      plan::Plan p = makePlan();
      ASSERT_EQ(p.ops.size(), 1u);
      EXPECT_EQ(p.ops[0].kind, OpKind::kUpload);
      WriteLocal("doc.txt", "sent just before the crash");
      ASSERT_TRUE(store_->PutEntry(*sent).ok());
      base_ = StoredBase();
    }
    ASSERT_TRUE(store_->DelJournal(rec.id).ok());
  }
}

TEST_F(CoreTest, ParentIDs) {
  RemoteIds ids;
  auto top = ids.ParentOf("top.txt");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, "");
  auto missing = ids.ParentOf("a/b.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "the folder \"a\" does not exist on Pellix Files yet");
  ids.Set("a", "42");
  EXPECT_EQ(*ids.ParentOf("A/b.txt"), "42");
  // A rename that only clears a name clash forgets the renamed item's id,
  // never the one of the sibling that took its key since.
  ids.ForgetIf("A", "7");
  EXPECT_EQ(ids.Of("a"), "42");
  ids.ForgetIf("A", "42");
  EXPECT_EQ(ids.Of("a"), "");
}

TEST_F(CoreTest, LinksAreNeverFollowed) {
  if (testsupport::OnWine()) GTEST_SKIP() << "Wine makes no symbolic links for these tests";
  std::error_code ec;
  std::filesystem::create_directories(Abs("real"));
  std::filesystem::create_directory_symlink(Abs("real"), Abs("link"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  Executor::Impl impl(settings());
  EXPECT_TRUE(impl.safeUnder("not/there/yet.txt", false).ok());
  Error e = impl.safeUnder("link/x/y.txt", false);
  ASSERT_FALSE(e.ok());
  const PathNotSafe* d = e.As<PathNotSafe>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->at, "link");
  // A download below the link writes nothing anywhere.
  PutRemote("link/x/y.txt", "through the link?");
  (void)Pass();
  EXPECT_FALSE(std::filesystem::exists(Abs("real/x")));
}

TEST_F(CoreTest, StableAge) {
  WriteLocal("fresh.txt", "still being written", 0);
  clock_.Set(std::chrono::system_clock::now() + std::chrono::seconds(1));
  PassOutcome o = Pass();
  EXPECT_EQ(o.result.skipped, 1);
  EXPECT_TRUE(o.result.retry);
  EXPECT_TRUE(o.result.problems.empty());
  clock_.Advance(std::chrono::seconds(2));
  o = Pass();
  EXPECT_EQ(o.result.done, 1);
  EXPECT_NE(RemoteItem(RemoteTree(), "fresh.txt"), nullptr);
}

// A session the server resumes for this file was not opened by this run:
// its chunks may be of another version, so it is thrown away.
TEST_F(CoreTest, StrangersSessionIsReplaced) {
  // Sized from the server's own chunk size, which a shared server may set
  // differently from the test's private one.
  auto probe = client_->UploadInit(Context::Background(), api::UploadInitReq{"probe.bin", 1, "", true, 0, "", ""});
  ASSERT_TRUE(probe.ok());
  const int64_t chunk = probe->chunk_size > 0 ? probe->chunk_size : 65536;
  (void)client_->UploadAbort(Context::Background(), probe->key);
  const std::string content = std::string(static_cast<size_t>(3 * chunk), 'n');
  WriteLocal("n.bin", content);
  auto stale = client_->UploadInit(
      Context::Background(),
      api::UploadInitReq{"n.bin", static_cast<int64_t>(content.size()), "", true, 0, "", ""});
  ASSERT_TRUE(stale.ok());
  std::string other(static_cast<size_t>(chunk), 'X');  // a chunk of some other version
  ASSERT_TRUE(client_->UploadChunk(Context::Background(), stale->key, 0, other, Sha256Hex(other)).ok());
  PassOutcome o = Pass();
  EXPECT_EQ(o.result.done, 1);
  EXPECT_EQ(RemoteItem(RemoteTree(), "n.bin")->sha256, Sha256Hex(content));
}

// A file touched here without a change of content is not sent again: its
// hash matches the server's, so only the base learns its new time.
TEST_F(CoreTest, TouchedFileIsNotSentAgain) {
  WriteLocal("same.txt", "unchanged content");
  ASSERT_TRUE(Settle());
  const std::string id = RemoteItem(RemoteTree(), "same.txt")->id;
  const std::string fp = RemoteTree().fingerprint;
  WriteLocal("same.txt", "unchanged content", 10);  // a new time only
  PassOutcome o = Pass();
  ASSERT_EQ(o.plan.ops.size(), 1u);
  EXPECT_EQ(o.plan.ops[0].kind, OpKind::kUpload);
  EXPECT_EQ(o.result.done, 1);
  ASSERT_EQ(o.result.activity.size(), 1u);
  EXPECT_EQ(o.result.activity[0].action, "upload");
  EXPECT_EQ(RemoteTree().fingerprint, fp) << "something was sent";
  EXPECT_EQ(RemoteItem(RemoteTree(), "same.txt")->id, id);
  EXPECT_FALSE(makePlan().Work());
}

// Operations that only record agreement run last and leave no activity.
TEST_F(CoreTest, AdoptAndForgetOnly) {
  ASSERT_TRUE(fs_->MkdirAll(Abs("both"), 0755).ok());
  ASSERT_TRUE(server_->MakeFolder(acct_.workspace_id, "both").ok());
  state::Entry gone;
  gone.path = "gone.txt";
  gone.remote_id = "999999";
  base_.Put(gone);
  PassOutcome o = Pass();
  ASSERT_EQ(o.plan.ops.size(), 2u);
  EXPECT_EQ(o.result.done, 2);
  EXPECT_TRUE(o.result.activity.empty());
  EXPECT_FALSE(base_.Get("gone.txt"));
  EXPECT_TRUE(base_.Get("both"));
}

}  // namespace
}  // namespace pellix::exec::testing
