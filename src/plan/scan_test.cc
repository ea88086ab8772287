/*
 * Checks the local scan on real temporary trees, and the snapshot, StatNode and readDirMessage
 * directly. The scan cases typically write a small tree, run Scan and compare node paths and
 * problem lines with exact lists, so a changed walk order fails even when the same items are
 * found. Node lists are in insertion order, which also decides what a file limit keeps. Lookups go
 * through case-folded keys, while nodes keep the path as it was spelled.
 */
#include "plan/scan.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "plan/scan_test_util.h"
#include "testsupport/temp_dir.h"
#include "fsx/errors.h"

namespace pellix::plan {
namespace {

using testutil::NodePaths;
using testutil::ProblemLines;
using testsupport::TempDir;
using V = std::vector<std::string>;

// Spelled out here so that a change in the wording shown for a problem fails the tests.
constexpr const char* kTooDeep = "This folder is nested too deeply to sync.";
constexpr const char* kTooMany = "This folder holds more files than Pellix Files can sync in one go.";

// Capitals sort first, so the root gives A, C, b.txt. C is then listed before A, and A/Sub only
// after A's own entries. The last five names written are ignored entirely, leaving neither a node
// nor a problem.
TEST(Scan, RecordsFilesAndFoldersInWalkOrder) {
  TempDir t;
  t.WriteFile("b.txt", "xxx");
  t.WriteFile("A/one", "x");
  t.WriteFile("A/Sub/two", "xx");
  t.WriteFile("C/three");
  t.WriteFile("Thumbs.db");
  t.WriteFile("~$notes.docx");
  t.WriteFile("movie.part");
  t.WriteFile(".pellix-tmp/x");
  t.WriteFile(".pellix-sync");
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Root entries in name order, then the last-named folder first.
  EXPECT_EQ(NodePaths(*s), (V{"A", "C", "b.txt", "C/three", "A/Sub", "A/one", "A/Sub/two"}));
  // The message is built only when the expectation fails, and then the list has a first element.
  EXPECT_TRUE(s->problems.empty()) << ProblemLines(s->problems)[0];
  EXPECT_FALSE(s->partial);
  EXPECT_EQ(s->Files(), 4u);

  // Get accepts any capitalisation and folds it; Find, used below, expects a key that is already
  // folded.
  std::optional<LocalNode> f = s->Get("a/sub/TWO");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->path, "A/Sub/two");
  EXPECT_FALSE(f->is_dir);
  EXPECT_EQ(f->size, 2);
  EXPECT_GT(f->mtime_nano, 0);
  EXPECT_TRUE(f->ident.Valid());
  std::optional<LocalNode> d = s->Find("a/sub");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_dir);
  EXPECT_EQ(d->size, 0);
  EXPECT_NE(d->mode & fsx::kModeDir, 0u);
  EXPECT_FALSE(d->ident.Equal(f->ident));
}

TEST(Scan, LimitsAndExclusions) {
  TempDir t;
  t.WriteFile("a/1");
  t.WriteFile("a/2");
  t.WriteFile("b/1");
  t.WriteFile("b/2");
  t.WriteFile("Archive/old/x");
  t.WriteFile("d1/d2/d3/f");
  struct Case {
    const char* name;
    std::vector<std::string> excluded;
    // Zero leaves the default of ScanOptions in place; see the loop below.
    int max_depth, max_files;
    V nodes, problems;
    bool partial;
  };
  // Folders count towards the file limit: four root folders, d1/d2, d1/d2/d3 and its file make 7,
  // so b/1 is the first item over it and the only one reported. An empty exclusion excludes
  // nothing, and "archive" matches Archive. Only the file limit makes the snapshot partial;
  // exclusions and the depth limit do not.
  const Case cases[] = {
      {"walk order decides what the file limit keeps", {}, 0, 7,
       {"Archive", "a", "b", "d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/f"},
       {"b/1|skipped|" + std::string(kTooMany)}, true},
      {"excluded folders are recorded, never listed", {"archive", "", "d1/d2"}, 0, 0,
       {"Archive", "a", "b", "d1", "d1/d2", "b/1", "b/2", "a/1", "a/2"}, {}, false},
      {"folders at the depth limit are recorded, not entered", {}, 2, 0,
       {"Archive", "a", "b", "d1", "d1/d2", "b/1", "b/2", "a/1", "a/2", "Archive/old"},
       {"Archive/old|skipped|" + std::string(kTooDeep), "d1/d2|skipped|" + std::string(kTooDeep)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOptions o;
    o.excluded = c.excluded;
    if (c.max_depth > 0) o.max_depth = c.max_depth;
    if (c.max_files > 0) o.max_files = c.max_files;
    Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(NodePaths(*s), c.nodes);
    EXPECT_EQ(ProblemLines(s->problems), c.problems);
    EXPECT_EQ(s->partial, c.partial);
  }
}

TEST(Scan, FileLimitCountsInNameOrder) {
  TempDir t;
  // Written out of order, so that the result cannot depend on the order of creation. Only d, the
  // first item that does not fit, is reported; e is passed over without a line.
  for (const char* n : {"e", "c", "a", "d", "b"}) t.WriteFile(n);
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), ScanOptions{.max_files = 3});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(NodePaths(*s), (V{"a", "b", "c"}));
  EXPECT_TRUE(s->partial);
  EXPECT_EQ(ProblemLines(s->problems), V{"d|skipped|" + std::string(kTooMany)});
}

// Enough folders that the listing workers run ahead of the walk: the file
// limit must still cut exactly where a plain walk would.
TEST(Scan, FileLimitIsExactWithWorkersAhead) {
  TempDir t;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 10; ++f) t.WriteFile(StrFormat("f%02d/x%d", d, f));
  }
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), ScanOptions{.max_files = 100});
  ASSERT_TRUE(s.ok());
  V want;
  for (int d = 0; d < 20; ++d) want.push_back(StrFormat("f%02d", d));
  // The 20 folders use up 20 of the 100 places, and the other 80 hold 8 folders of 10 files. The
  // walk takes the last folder first, so these are f19 down to f12, and f11/x0 is the first left
  // out.
  for (int d = 19; d >= 12; --d) {
    for (int f = 0; f < 10; ++f) want.push_back(StrFormat("f%02d/x%d", d, f));
  }
  EXPECT_EQ(NodePaths(*s), want);
  EXPECT_EQ(ProblemLines(s->problems), V{"f11/x0|skipped|" + std::string(kTooMany)});
}

TEST(Scan, DefaultDepthIs64) {
  TempDir t;
  std::string rel;
  for (int i = 0; i < 65; ++i) rel += (rel.empty() ? "" : "/") + std::string("d");
  t.WriteFile(rel + "/f");
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // 64 names of one letter and 63 slashes make 127 characters. The folder at this depth is
  // recorded but not entered, so the 65th folder and the file in it are missing and the size is
  // 64.
  std::string depth64 = rel.substr(0, 64 * 2 - 1);
  EXPECT_TRUE(s->Get(depth64).has_value());
  EXPECT_EQ(s->Size(), 64u);
  EXPECT_EQ(ProblemLines(s->problems), V{depth64 + "|skipped|" + kTooDeep});
  EXPECT_FALSE(s->partial);
}

// A root that is absent and a root that is a file give different errors, so a caller can tell them
// apart.
TEST(Scan, RootErrors) {
  TempDir t;
  t.WriteFile("file");
  Result<LocalSnapshot> missing = Scan(Context::Background(), fsx::RealFs(), t.Join("nothing"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrRootMissing));
  EXPECT_EQ(missing.error().Text(), "the Pellix Files folder is not there");
  Result<LocalSnapshot> not_folder = Scan(Context::Background(), fsx::RealFs(), t.Join("file"), {});
  ASSERT_FALSE(not_folder.ok());
  EXPECT_TRUE(Is(not_folder.error(), kErrRootNotFolder));
  Result<LocalSnapshot> empty = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(empty.ok());
}

TEST(StatNode, ExistingMissingAndFolders) {
  TempDir t;
  t.WriteFile("Docs/a.txt", "xxxxx");
  Result<std::optional<LocalNode>> f = StatNode(fsx::RealFs(), t.Path(), "Docs/a.txt");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->path, "Docs/a.txt");
  EXPECT_EQ((*f)->size, 5);
  EXPECT_TRUE((*f)->ident.Valid());
  Result<std::optional<LocalNode>> d = StatNode(fsx::RealFs(), t.Path(), "Docs");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_TRUE((*d)->is_dir);
  // A missing item is a successful call without a value; callers have to check ok() first and
  // has_value() after it.
  Result<std::optional<LocalNode>> none = StatNode(fsx::RealFs(), t.Path(), "Docs/missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ReadDirMessage, PermissionOrTheSystemPhrase) {
  // The permission error is recognised through the wrapping. For other errors only the innermost
  // phrase is shown, without the operation and path that PathError adds.
  EXPECT_EQ(readDirMessage(Error::Wrap(Error::From(fsx::kErrPermission), "open /a")),
            "Pellix Files does not have permission to read this folder.");
  EXPECT_EQ(readDirMessage(fsx::PathError("readdir", "/a", Error::New("input/output error"))),
            "Could not read this folder: input/output error.");
}

TEST(LocalSnapshot, AddBlockAndLookups) {
  LocalSnapshot s;
  EXPECT_FALSE(s.Blocked("a"));
  s.Add({"Docs", true, 0, 1, {1, 2}, fsx::kModeDir | 0755});
  s.Add({"Docs/Report.txt", false, 10, 2, {1, 3}, 0644});
  // Four calls to Add leave three nodes, and the replaced file is not counted twice in Files().
  s.Add({"docs/report.TXT", false, 11, 3, {1, 4}, 0644});  // same key: replaces
  s.Add({"x", false, 1, 1, {}, 0});
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Files(), 2u);
  EXPECT_EQ(s.Get("DOCS/REPORT.txt")->path, "docs/report.TXT");
  EXPECT_EQ(s.Find("docs/report.txt")->size, 11);
  EXPECT_FALSE(s.Find("docs/Report.txt").has_value());
  EXPECT_EQ(s.Keys(), (V{"docs", "docs/report.txt", "x"}));
  // Starts with text and is reused for each node, which shows that KeyInto replaces the content
  // instead of appending to it.
  std::string key = "left over";
  for (size_t i = 0; i < s.Size(); ++i) {
    const LocalNode n = s.NodeAt(i);
    const LocalNodeView v = s.ViewAt(i);
    SCOPED_TRACE(n.path);
    s.KeyInto(i, key);
    EXPECT_EQ(key, s.KeyAt(i));
    EXPECT_TRUE(v.path.Is(n.path));
    EXPECT_FALSE(v.path.Is(pathx::Fold(n.path) + "/"));
    EXPECT_EQ((LocalNode{n.path, v.is_dir, v.size, v.mtime_nano, v.ident, v.mode}), n);
  }

  s.Block("Docs/Link");
  s.Block("Z");
  struct Case {
    const char* key;
    bool blocked;
  };
  // A blocked path covers itself and what lies below a slash: docs/linked and za merely share
  // leading letters with docs/link and z, and the parent docs stays free.
  const Case cases[] = {
      {"docs/link", true}, {"docs/link/deeper/x", true}, {"docs/linked", false},
      {"docs", false},     {"z", true},                  {"z/a", true},
      {"za", false},       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s.Blocked(c.key), c.blocked);
  }
  EXPECT_EQ(s.BlockedPaths(), (V{"docs/link", "z"}));
}

}  // namespace
}  // namespace pellix::plan

namespace pellix::plan {
namespace {

// Names written decomposed on disk get composed sync paths; the snapshot
// keeps the names on disk that reach each item, the folders' too.
TEST(Scan, KeepsTheNamesOnDiskOfDecomposedNames) {
  const std::string dir = "Cafe\xcc\x81", file = "Cre\xcc\x80me.txt";
  const std::string dir_nfc = "Caf\xc3\xa9", file_nfc = "Cr\xc3\xa8me.txt";
  TempDir t;
  t.WriteFile(dir + "/" + file, "xx");
  t.WriteFile(dir + "/plain.txt", "x");
  t.WriteFile(file_nfc, "x");
  Result<LocalSnapshot> s = Scan(Context::Background(), fsx::RealFs(), t.Path(), {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(NodePaths(*s), (V{dir_nfc, file_nfc, dir_nfc + "/" + file_nfc, dir_nfc + "/plain.txt"}));
  const LocalNames& names = s->Names();
  // Only the folder and the file inside it are spelled differently on disk. plain.txt needs no
  // entry of its own, yet its path on disk still goes through the decomposed folder name.
  EXPECT_EQ(names.Size(), 2u);
  EXPECT_EQ(names.OnDisk(dir_nfc + "/" + file_nfc), dir + "/" + file);
  EXPECT_EQ(names.OnDisk(dir_nfc + "/plain.txt"), dir + "/plain.txt");
  EXPECT_EQ(names.OnDisk(file_nfc), file_nfc);
  std::optional<LocalNode> n = s->Get(dir_nfc + "/" + file_nfc);
  ASSERT_TRUE(n.has_value());
  // raw holds the item's own name on disk, without its folders; OnDisk gives the whole path.
  EXPECT_EQ(n->raw, file);
  EXPECT_EQ(n->size, 2);
}

}  // namespace
}  // namespace pellix::plan
