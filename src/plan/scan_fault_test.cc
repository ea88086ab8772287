// Scan cases the real file system cannot produce on demand: folders that
// refuse to be listed (also for root), items that fail or vanish between
// the listing and their examination, reparse points, and names that differ
// only in normalization.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "plan/scan.h"
#include "plan/scan_test_util.h"
#include "testsupport/temp_dir.h"
#include "fsx/errors.h"
#include "fsx/testing/fs_wrapper.h"
#include "fsx/testing/mem_fs.h"

namespace pellix::plan {
namespace {

using testutil::NodePaths;
using testutil::ProblemLines;
using testsupport::TempDir;
using V = std::vector<std::string>;

// Fails ReadDir or Lstat for items with chosen base names.
class FaultFs : public fsx::FsWrapper {
 public:
  using fsx::FsWrapper::FsWrapper;
  std::set<std::string> deny_list, broken_list, broken_stat, vanished, reparse;

  Result<std::vector<fsx::DirEntry>> ReadDir(const std::string& path) override {
    std::string name = fsx::BaseName(path);
    if (deny_list.count(name)) {
      return fsx::PathError("open", path, Error::From(fsx::kErrPermission));
    }
    if (broken_list.count(name)) return fsx::PathError("readdir", path, Error::New("input/output error"));
    return FsWrapper::ReadDir(path);
  }
  Result<fsx::FileInfo> Lstat(const std::string& path) override {
    std::string name = fsx::BaseName(path);
    if (vanished.count(name)) return fsx::PathError("lstat", path, Error::From(fsx::kErrNotExist));
    if (broken_stat.count(name)) return fsx::PathError("lstat", path, Error::New("stale file handle"));
    Result<fsx::FileInfo> info = FsWrapper::Lstat(path);
    if (info.ok() && reparse.count(name)) info->attributes = fsx::kAttrDirectory | fsx::kAttrReparsePoint;
    return info;
  }
};

TEST(ScanFaults, ItemsAndFoldersThatFail) {
  TempDir t;
  t.WriteFile("locked/inside");
  t.WriteFile("broken/inside");
  t.WriteFile("open/fine");
  t.WriteFile("open/stale");
  t.WriteFile("open/gone");
  t.WriteFile("junction/inside");
  FaultFs fs(&fsx::RealFs());
  fs.deny_list = {"locked"};
  fs.broken_list = {"broken"};
  fs.broken_stat = {"stale"};
  fs.vanished = {"gone"};
  fs.reparse = {"junction"};
  Result<LocalSnapshot> s = Scan(Context::Background(), fs, t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(NodePaths(*s), (V{"broken", "locked", "open", "open/fine"}));
  EXPECT_EQ(ProblemLines(s->problems),
            (V{"broken|access|Could not read this folder: input/output error.",
               "junction|skipped|Shortcuts and symbolic links are not synced.",
               "locked|access|Pellix Files does not have permission to read this folder.",
               "open/stale|access|Could not read this item: stale file handle."}));
  for (const Problem& p : s->problems) {
    EXPECT_EQ(p.retrying, p.kind == ProblemKind::kAccess) << p.path;
  }
  EXPECT_TRUE(s->partial);
  EXPECT_TRUE(s->Blocked("junction/inside"));
  EXPECT_FALSE(s->Blocked("open/gone"));
}

TEST(ScanFaults, UnlistableRootIsAProblemNotAFailure) {
  TempDir t;
  t.WriteFile("a");
  FaultFs fs(&fsx::RealFs());
  fs.deny_list = {fsx::BaseName(t.Path())};
  Result<LocalSnapshot> s = Scan(Context::Background(), fs, t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_EQ(ProblemLines(s->problems),
            V{"|access|Pellix Files does not have permission to read this folder."});
  EXPECT_TRUE(s->partial);
}

TEST(ScanFaults, RootStatusErrorIsReturnedUnchanged) {
  TempDir t;
  FaultFs fs(&fsx::RealFs());
  fs.broken_stat = {fsx::BaseName(t.Path())};
  Result<LocalSnapshot> s = Scan(Context::Background(), fs, t.Path(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(Is(s.error(), kErrRootMissing));
  EXPECT_NE(s.error().Text().find("stale file handle"), std::string::npos);
}

TEST(ScanFaults, NormalizationCollisionOnMemFs) {
  fsx::MemFs mem;
  std::string root = fsx::JoinPath(testsupport::TempDir().Path(), "mem");
  ASSERT_TRUE(mem.MkdirAll(root, 0700).ok());
  ASSERT_TRUE(mem.WriteFile(fsx::JoinPath(root, "cafe\xCC\x81"), "decomposed").ok());  // e + combining acute
  ASSERT_TRUE(mem.WriteFile(fsx::JoinPath(root, "caf\xC3\xA9"), "nfc").ok());
  Result<LocalSnapshot> s = Scan(Context::Background(), mem, root, {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Byte order puts "cafe" before "caf\xC3": the decomposed name is recorded
  // under its NFC Path, and the composed one is the collision.
  ASSERT_EQ(s->Size(), 1u);
  EXPECT_EQ(s->NodeAt(0).size, 10);
  EXPECT_EQ(s->NodeAt(0).path, "caf\xC3\xA9");
  ASSERT_EQ(s->problems.size(), 1u);
  EXPECT_EQ(s->problems[0].kind, ProblemKind::kCollision);
  EXPECT_EQ(s->problems[0].path, "caf\xC3\xA9");
  EXPECT_TRUE(s->Get("CAF\xC3\x89").has_value());
}

// Cancels the scan's context when the walk lists any folder but the one
// named keep_listing, and counts the listings made.
class CancelingFs : public fsx::FsWrapper {
 public:
  CancelingFs(fsx::FS* inner, Context ctx) : fsx::FsWrapper(inner), ctx_(std::move(ctx)) {}
  std::string keep_listing;
  std::atomic<int> listings{0};

  Result<std::vector<fsx::DirEntry>> ReadDir(const std::string& path) override {
    listings++;
    if (fsx::BaseName(path) != keep_listing) ctx_.Cancel();
    return FsWrapper::ReadDir(path);
  }

 private:
  Context ctx_;
};

TEST(ScanFaults, StopsWhenCanceled) {
  TempDir t;
  for (int i = 0; i < 50; i++) t.WriteFile("d" + std::to_string(i) + "/f");
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    Context ctx = Context::WithCancel(Context::Background());
    CancelingFs fs(&fsx::RealFs(), ctx);
    // Whichever folder is listed first after the root: under load a helper
    // may list several small folders before any chosen one comes up, and
    // each thread can start at most one listing the cancel does not reach.
    fs.keep_listing = fsx::BaseName(t.Path());
    ScanOptions o;
    o.workers = workers;
    Result<LocalSnapshot> s = Scan(ctx, fs, t.Path(), o);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(Is(s.error(), kErrCanceled));
    // The root and the folder that canceled, plus what helpers had started.
    EXPECT_LE(fs.listings.load(), 2 + workers);
  }
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  Result<LocalSnapshot> s = Scan(done, fsx::RealFs(), t.Path(), {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
}

}  // namespace
}  // namespace pellix::plan
