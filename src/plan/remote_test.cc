/*
 * Feeds small hand-made item lists to BuildRemote and compares the snapshot it returns with exact
 * expectations: the nodes kept, the problems reported and the renames proposed for names that
 * clash. The helpers at the top build the input tree and flatten the snapshot into strings, so
 * that a case in the table reads as plain text. Later tests look at what the table does not show:
 * lookups by id and by key, refused and blocked items, and the trash id. The last ones fill a
 * RemoteSnapshot directly through Add to check replacement and views, and call dedupeAgainst by
 * itself.
 */
#include "plan/remote.h"

#include <gtest/gtest.h>

#include "pathx/names.h"

namespace pellix::plan {
namespace {

// Folders made without a created stamp all get 0, so a clash between two of them is decided by id
// instead of age.
api::Item dir(std::string id, std::string parent, std::string name, int64_t created = 0) {
  api::Item it;
  it.id = std::move(id);
  it.parent_id = std::move(parent);
  it.type = api::ItemType::kFolder;
  it.name = std::move(name);
  it.created = created;
  return it;
}

// The default size of 1 is an acceptable one, so a case about names or parents does not also trip
// the size check.
api::Item file(std::string id, std::string parent, std::string name, int64_t size = 1,
               int64_t created = 0) {
  api::Item it;
  it.id = std::move(id);
  it.parent_id = std::move(parent);
  it.type = api::ItemType::kFile;
  it.name = std::move(name);
  it.size = size;
  it.created = created;
  return it;
}

// The workspace id and fingerprint are fixed so that the table loop can check that both reach the
// snapshot, whatever the items are.
api::Tree treeOf(std::vector<api::Item> items, std::string trash = "") {
  api::Tree t;
  t.workspace_id = "ws";
  t.fingerprint = "fp";
  t.trash_id = std::move(trash);
  t.items = std::move(items);
  return t;
}

// Sorted node paths, problems as "path|kind|message" and dedupes as
// "path>new name", for compact expectations.
std::vector<std::string> paths(const RemoteSnapshot& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.Size(); ++i) out.push_back(s.NodeAt(i).path);
  // Sorting makes the expectations independent of the order in which nodes are stored, so expected
  // node lists must be written in byte order.
  std::sort(out.begin(), out.end());
  return out;
}
// Not sorted here, so the order of the problems is part of what is checked: the sizes case lists
// "neg" before "big" but expects "big" first.
std::vector<std::string> problems(const RemoteSnapshot& s) {
  std::vector<std::string> out;
  for (const Problem& p : s.problems) {
    out.push_back(p.path + "|" + std::string(ToString(p.kind)) + "|" + p.message +
                  (p.retrying ? "|retry" : ""));
  }
  return out;
}
std::vector<std::string> dedupes(const RemoteSnapshot& s) {
  std::vector<std::string> out;
  // The id leads because two clashing items can have the same path once normalized; in
  // "2:café>café (2)" it is what tells which of them is renamed.
  for (const DedupeRename& d : s.dedupe) out.push_back(d.id + ":" + d.path + ">" + d.new_name);
  return out;
}

using V = std::vector<std::string>;
// Starts at the separator so that a case can put the item's bare path in front. It has no "|retry"
// ending, so an orphan must be reported as not retrying.
const std::string kOrphan = "|server|This item is not inside any folder on Pellix Files and was skipped.";

TEST(BuildRemote, Cases) {
  // The largest size accepted, 1,125,899,906,842,624 bytes: the sizes case keeps a file of exactly
  // this size and refuses one a byte larger. The shift needs the 64-bit type, as shifting a 32-bit
  // int by 50 is undefined.
  const int64_t k2p50 = int64_t{1} << 50;
  // The three lists are compared whole, so an unexpected problem or rename fails a case just as a
  // missing one does.
  struct Case {
    const char* name;
    api::Tree tree;
    pathx::OS os;
    V nodes, problems, dedupe;
  };
  // Clashing names are numbered by age but listed by path. With stamps 10, 20 and 30, "Report.txt"
  // (10) keeps its name, "report.txt" (20) becomes "report (2).txt" and "REPORT.TXT" (30) becomes
  // "REPORT (3).TXT", yet the last is listed first because upper case sorts lower.
  const Case cases[] = {
      {"empty list", treeOf({}), pathx::OS::kLinux, {}, {}, {}},
      {"case siblings keep the oldest and rename the rest",
       treeOf({file("3", "", "REPORT.TXT", 1, 30), file("2", "", "report.txt", 1, 20),
               file("1", "", "Report.txt", 1, 10)}),
       pathx::OS::kLinux,
       {"Report.txt"},
       {},
       // Sorted by path: upper case first.
       {"3:REPORT.TXT>REPORT (3).TXT", "2:report.txt>report (2).txt"}},
      {"equal created stamps order by id bytes",
       treeOf({file("b", "", "x"), file("a", "", "X")}), pathx::OS::kLinux, {"X"}, {}, {"b:x>x (2)"}},
      {"a colon is refused on windows",
       treeOf({file("1", "", "a:b")}), pathx::OS::kWindows, {},
       {"a:b|name|Not synced to this computer: Windows does not allow \":\" in file names."}, {}},
      {"a colon is refused on macos",
       treeOf({file("1", "", "a:b")}), pathx::OS::kMacOS, {},
       {"a:b|name|Not synced to this computer: macOS does not allow \":\" in file names."}, {}},
      {"a colon is fine on linux", treeOf({file("1", "", "a:b")}), pathx::OS::kLinux, {"a:b"}, {}, {}},
      {"impossible sizes",
       treeOf({file("1", "", "neg", -1), file("2", "", "big", k2p50 + 1), file("3", "", "max", k2p50),
               dir("4", "", "folder")}),
       pathx::OS::kLinux,
       {"folder", "max"},
       {"big|server|Pellix Files reported an impossible size for this file, so it was left alone.|retry",
        "neg|server|Pellix Files reported an impossible size for this file, so it was left alone.|retry"},
       {}},
      // Deleted items are not synced on purpose: no nodes and no problems,
      // however deep; an item under an unknown parent is still an orphan.
      {"top-level trash and its contents at any depth",
       treeOf({dir("t", "", "Deleted files"), file("1", "t", "old.txt"), dir("2", "t", "Sub"),
               dir("3", "2", "Deeper"), file("4", "3", "deep.txt"), file("5", "", "keep.txt"),
               file("6", "gone", "lost.txt")},
              "t"),
       pathx::OS::kLinux,
       {"keep.txt"},
       {"lost.txt" + kOrphan},
       {}},
      {"nested trash is synced like any folder",
       treeOf({dir("a", "", "A"), dir("t", "a", "Trash"), file("1", "t", "x")}, "t"),
       pathx::OS::kLinux,
       {"A", "A/Trash", "A/Trash/x"},
       {"|server|Pellix Files named a folder inside another folder as its \"Deleted files\" folder, "
        "which cannot be right, so nothing was left out of the file list.|retry"},
       {}},
      {"unknown parent is an orphan by its bare name",
       treeOf({file("1", "nope", "Lost.txt"), file("2", "1", "under-a-file")}), pathx::OS::kLinux, {},
       {"Lost.txt" + kOrphan, "under-a-file" + kOrphan}, {}},
      {"duplicate ids: the first counts",
       treeOf({file("1", "", "first"), file("1", "", "second")}), pathx::OS::kLinux, {"first"}, {}, {}},
      {"empty id is dropped silently", treeOf({file("", "", "ghost")}), pathx::OS::kLinux, {}, {}, {}},
      {"unusable names and ignored names",
       treeOf({dir("d", "", "D"), file("1", "d", ""), file("2", "d", "a\\b"), file("3", "d", "Thumbs.db"),
               dir("4", "", ".pellix-tmp"), file("5", "4", "inside")}),
       pathx::OS::kLinux,
       {"D"},
       {"D/?|name|A folder on Pellix Files has an unusable name and was skipped.",
        "D/?|name|A folder on Pellix Files has an unusable name and was skipped.",
        "inside" + kOrphan},
       {}},
      {"contents of refused and renamed folders are not walked",
       treeOf({dir("1", "", "Docs", 1), dir("2", "", "docs", 2), file("3", "2", "in-dup"),
               dir("4", "", "bad:", 3), file("5", "4", "in-bad")}),
       pathx::OS::kWindows,
       {"Docs"},
       // What is inside a refused folder is explained by the folder's
       // problem; what is inside a renamed one is synced after the rename.
       {"bad:|name|Not synced to this computer: Windows does not allow \":\" in file names."},
       {"2:docs>docs (2)"}},
      {"decomposed names are normalized and collide with composed ones",
       treeOf({file("1", "", "caf\u00e9", 1, 1), file("2", "", "cafe\u0301", 1, 2)}), pathx::OS::kLinux,
       {"caf\u00e9"}, {}, {"2:caf\u00e9>caf\u00e9 (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSnapshot s = BuildRemote(c.tree, c.os);
    EXPECT_EQ(paths(s), c.nodes);
    EXPECT_EQ(problems(s), c.problems);
    EXPECT_EQ(dedupes(s), c.dedupe);
    EXPECT_EQ(s.fingerprint, "fp");
    EXPECT_EQ(s.workspace_id, "ws");
  }
}

TEST(BuildRemote, RefusedItemsAreKnownByID) {
  RemoteSnapshot s = BuildRemote(
      treeOf({dir("1", "", "bad:"), dir("2", "1", "sub"), file("3", "2", "in.txt"), file("4", "", "a:b.txt"),
              file("5", "", "fine.txt"), dir("t", "", "Deleted files"), file("6", "t", "x:y")},
             "t"),
      pathx::OS::kWindows);
  // Items 1 and 4 are refused for the colon in their own names, 2 and 3 because they lie below
  // item 1.
  for (const char* id : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(s.Refused(id));
  }
  // The path given is that of the refused folder at the top, not "bad:/sub/in.txt", so it points
  // at the name that caused the refusal.
  EXPECT_EQ(s.RefusedPath("3"), "bad:");
  EXPECT_EQ(s.RefusedPath("4"), "a:b.txt");
  EXPECT_FALSE(s.Refused("5"));  // held here
  EXPECT_FALSE(s.Refused("6"));  // deleted
  EXPECT_FALSE(s.Refused("nope"));
}

TEST(BuildRemote, TrashIdKeptOrCleared) {
  EXPECT_EQ(BuildRemote(treeOf({dir("t", "", "Deleted files")}, "t"), pathx::OS::kLinux).trash_id, "t");
  // A trash folder inside another folder is not accepted as the trash, so its id must not survive
  // in the snapshot.
  EXPECT_EQ(BuildRemote(treeOf({dir("a", "", "A"), dir("t", "a", "T")}, "t"), pathx::OS::kLinux).trash_id,
            "");
}

TEST(BuildRemote, BlockedKeysCoverTheirContents) {
  RemoteSnapshot s = BuildRemote(treeOf({dir("1", "", "Bad:Dir"), file("2", "1", "x")}), pathx::OS::kWindows);
  EXPECT_TRUE(s.Blocked("bad:dir"));
  EXPECT_TRUE(s.Blocked("bad:dir/x"));
  // Covering stops at a "/" boundary: a sibling whose name merely begins with the blocked name
  // stays free.
  EXPECT_FALSE(s.Blocked("bad:dirx"));
  EXPECT_FALSE(s.Blocked("other"));
  // The child is covered through its folder and gets no entry of its own.
  EXPECT_EQ(s.BlockedPaths(), V{"bad:dir"});
}

TEST(BuildRemote, NodeFieldsAndLookups) {
  api::Item f = file("42", "7", "Report.PDF", 10, 99);
  f.mtime_ms = 1700000000123;
  f.sha256 = std::string(64, 'a');
  RemoteSnapshot s = BuildRemote(treeOf({dir("7", "", "Docs"), f}), pathx::OS::kLinux);
  std::optional<RemoteNode> n = s.Get("docs/report.pdf");
  // Has to be an ASSERT, since the next check dereferences n.
  ASSERT_TRUE(n.has_value());
  // The parentheses keep the preprocessor from splitting the braced list at its commas into extra
  // macro arguments.
  EXPECT_EQ(*n, (RemoteNode{"Docs/Report.PDF", false, "42", "7", "Report.PDF", 10, 1700000000123,
                            std::string(64, 'a'), 99}));
  EXPECT_EQ(s.Find("docs/report.pdf"), n);
  EXPECT_EQ(s.FindByID("42"), n);
  EXPECT_TRUE(s.FindByID("7")->is_dir);
  EXPECT_FALSE(s.FindByID("8").has_value());
  EXPECT_FALSE(s.Find("Docs/Report.PDF").has_value());  // Find takes a key
  EXPECT_EQ(s.Keys(), (V{"docs", "docs/report.pdf"}));
}

TEST(RemoteSnapshot, AddKeepsOddHashesAndReplacesByKey) {
  RemoteSnapshot s;
  s.Add({"A/b", false, "1", "p", "b", 5, 6, "not-a-hash", 7});
  // Folds to the same key, "a/b", as the node before it, so it takes that node's place, and the
  // stored path changes its capitals too.
  s.Add({"a/B", false, "2", "p", "B", 8, 9, "", 10});
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_EQ(*s.Get("a/b"), (RemoteNode{"a/B", false, "2", "p", "B", 8, 9, "", 10}));
  // Replacing a node must also drop the old id from the id lookup, or id 1 would lead to the node
  // of id 2.
  EXPECT_FALSE(s.FindByID("1").has_value());
  EXPECT_EQ(s.FindByID("2")->path, "a/B");
  s.Add({"c", true, "3", "", "c", 0, 0, "ABC", 0});
  EXPECT_EQ(s.Get("C")->sha, "ABC");
  // Parent ids are shared per folder unless a node brings another one.
  s.Add({"a/d", false, "4", "other", "d", 0, 0, "", 0});
  s.Add({"a/e", false, "5", "p", "e", 0, 0, "", 0});
  EXPECT_EQ(s.Get("a/d")->parent_id, "other");
  EXPECT_EQ(s.Get("a/e")->parent_id, "p");
  // Adding the node again with the folder's usual parent id must undo the "other" it had before.
  s.Add({"a/d", false, "4", "p", "d", 0, 0, "", 0});
  EXPECT_EQ(s.Get("a/d")->parent_id, "p");
  EXPECT_EQ(s.Get("c")->parent_id, "");
}

// The views the planner reads must say what the copies say, for every form
// a hash is stored in and for shared and own parent ids.
TEST(RemoteSnapshot, ViewsMatchCopies) {
  // The hashes below cover 64 lower-case digits, 64 upper-case ones, text that is no hash, 63
  // digits, and none.
  const std::string hex(64, 'e');
  RemoteSnapshot s;
  s.Add({"A", true, "1", "", "A", 0, 0, "", 0});
  s.Add({"A/b.txt", false, "2", "1", "b.txt", 5, 6, hex, 7});
  s.Add({"A/c", false, "3", "other", "c", 8, 9, std::string(64, 'E'), 10});
  s.Add({"A/d", false, "4", "1", "d", 1, 2, "not-a-hash", 3});
  s.Add({"top", false, "5", "", "top", 1, 2, hex.substr(1), 3});
  ASSERT_EQ(s.Size(), 5u);
  // Starts with text in it to show that KeyInto overwrites. Reuse across the loop tests the same
  // thing: "a/c" follows the longer "a/b.txt".
  std::string key = "left over";
  for (size_t i = 0; i < s.Size(); ++i) {
    const RemoteNode n = s.NodeAt(i);
    const RemoteNodeView v = s.ViewAt(i);
    SCOPED_TRACE(n.path);
    s.KeyInto(i, key);
    EXPECT_EQ(key, s.KeyAt(i));
    EXPECT_TRUE(v.path.Is(n.path));
    // A view's path is compared in parts, so one extra character at the end, and then at the
    // front, must make the match fail.
    EXPECT_FALSE(v.path.Is(n.path + "x"));
    EXPECT_FALSE(v.path.Is("x" + n.path));
    EXPECT_EQ(v.is_dir, n.is_dir);
    EXPECT_EQ(v.id, n.id);
    EXPECT_EQ(v.parent_id, n.parent_id);
    EXPECT_EQ(v.name, n.name);
    EXPECT_EQ(v.size, n.size);
    EXPECT_EQ(v.mtime_ms, n.mtime_ms);
    EXPECT_EQ(v.created, n.created);
    EXPECT_TRUE(v.ShaIs(n.sha));
    for (const std::string& other : {std::string(), hex, std::string(64, 'E'), std::string("x")}) {
      // The match is exact, case included: a node stored with 64 "e" must not match 64 "E".
      EXPECT_EQ(v.ShaIs(other), other == n.sha) << other;
    }
    EXPECT_EQ(s.IndexOfID(n.id), i);
  }
  EXPECT_EQ(s.IndexOfID("missing"), RemoteSnapshot::kNoIndex);
  EXPECT_FALSE(s.ViewAt(0).path.Is("a"));  // the Path, not the key
}

TEST(DedupeAgainst, SkipsTakenAndFallsBack) {
  std::unordered_set<std::string> taken = {"a.txt", "a (2).txt", "a (3).txt"};
  // Candidates are compared in folded form, so "A (2).txt" and "A (3).txt" count as taken, while
  // the result keeps the capital of the name passed in.
  EXPECT_EQ(dedupeAgainst("A.txt", taken), "A (4).txt");
  // Takes the numbers 2 to 9999, folded like the rest of the set, so that 10000 is the first one
  // left.
  for (int n = 2; n <= 9999; ++n) taken.insert(pathx::FoldName(pathx::DedupName("a.txt", n)));
  EXPECT_EQ(dedupeAgainst("a.txt", taken), "a (10000).txt");
}

}  // namespace
}  // namespace pellix::plan
