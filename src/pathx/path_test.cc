/*
 * Runs the pathx functions over tables of inputs and wanted results, one loop per table, with
 * SCOPED_TRACE telling which row failed. Two tables fix opposite treatments of odd input: Clean
 * repairs a path where it can, while ParseSyncPath refuses it with a reason. Fold gives the key at
 * which different spellings of one name meet, and several Rebase rows depend on that key. The
 * tests share only the two spellings of "é" below and can run in any order.
 */
#include "pathx/path.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::pathx {
namespace {

// "é" written composed (U+00E9) and decomposed (e + U+0301).
constexpr const char* kComposedE = "\xC3\xA9";
// Three bytes against two for the composed form, so a plain byte comparison tells them apart.
constexpr const char* kDecomposedE = "e\xCC\x81";

// Clean answers with an optional: an empty string is a good result (the top), while no value means
// refused. A ".." is refused once it would climb above the top: in "a/../../b" the first one
// undoes a, and the second has nothing left to undo.
TEST(CleanTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"slash", "/", true, ""},
      {"backslash", "\\", true, ""},
      {"dot", ".", true, ""},
      {"up and back", "a/..", true, ""},
      {"dotdot", "..", false, ""},
      {"dotdot child", "../x", false, ""},
      {"escapes after descending", "a/../../b", false, ""},
      {"windows form", "\\Docs\\Report.txt\\", true, "Docs/Report.txt"},
      {"runs and dots", "a//b/./c", true, "a/b/c"},
      {"inner dotdot", "a/b/../c", true, "a/c"},
      {"dotdot via backslash", "a\\..\\..", false, ""},
      {"three dots is a name", ".../x", true, ".../x"},
      {"normalizes", std::string("caf") + kDecomposedE + "/x", true, std::string("caf") + kComposedE + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Path> got = Clean(c.in);
    // ASSERT rather than EXPECT: a mismatch leaves the test here, so *got below is not read from
    // an empty optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      // A cleaned path is a fixed point.
      EXPECT_EQ(Clean(*got), *got);
    }
  }
}

// Commands name a folder exactly; nothing is repaired, since "/etc" and
// "C:\Windows" mean places outside the sync folder.
TEST(ParseSyncPathTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: refused
    std::string reason;
  };
  // Reasons are compared word for word, so a reworded message has to change here too.
  const std::string kFull = "it is a full path; give the folder's path inside the Pellix Files folder";
  const std::string kEmptyName = "it has an empty folder name";
  const std::string kDots = "\".\" and \"..\" are not folder names";
  const std::string kControl = "it holds a control character";
  // The nul row passes its length, since a string built from the bare literal would stop at the
  // zero byte and hold just "a". The c1 row splits its literal because b is a hex digit and would
  // be read as part of the escape before it.
  const Case cases[] = {
      {"one folder", "Photos", "Photos", ""},
      {"nested, blanks kept", "a b/2024 x", "a b/2024 x", ""},
      {"three dots is a name", ".../x", ".../x", ""},
      {"a colon later is a name", "ab:c", "ab:c", ""},
      // Drive-relative on Windows: b in the current folder of drive A.
      {"drive-relative", "a:b", "", kFull},
      {"normalizes", std::string("caf") + kDecomposedE, std::string("caf") + kComposedE, ""},
      {"empty", "", "", "no folder was named"},
      {"absolute", "/etc", "", kFull},
      {"drive", "C:\\Windows", "", kFull},
      {"drive, forward slash", "c:/Windows", "", kFull},
      {"drive alone", "C:", "", kFull},
      {"root backslash", "\\Docs", "", kFull},
      {"unc", "\\\\server\\share", "", kFull},
      {"backslash inside", "Photos\\2024", "", "folder names are separated by \"/\", not by \"\\\""},
      {"trailing slash", "Photos/", "", kEmptyName},
      {"double slash", "a//b", "", kEmptyName},
      {"dot", ".", "", kDots},
      {"dot inside", "a/./b", "", kDots},
      {"dotdot", "..", "", kDots},
      {"escapes", "a/../../etc", "", kDots},
      {"nul", std::string("a\0b", 3), "", kControl},
      {"line feed", "a\nb", "", kControl},
      {"delete", "a\x7f", "", kControl},
      {"c1 control", "a\xc2\x85" "b", "", kControl},
      {"not utf-8", "a\xff", "", "it is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPathCheck got = ParseSyncPath(c.in);
    // A refused row wants an empty path, so this also checks that no partial path comes back with
    // a refusal.
    EXPECT_EQ(got.path, c.want);
    EXPECT_EQ(got.check.ok, c.reason.empty());
    EXPECT_EQ(got.check.reason, c.reason);
  }
}

TEST(FoldTest, ComposedAndDecomposedAgree) {
  std::string composed = std::string("R") + kComposedE + "sum" + kComposedE + "/Caf" + kComposedE + ".TXT";
  std::string decomposed =
      std::string("R") + kDecomposedE + "sum" + kDecomposedE + "/Caf" + kDecomposedE + ".TXT";
  // Guards the test itself: with identical inputs the next check would prove nothing.
  ASSERT_NE(composed, decomposed);
  EXPECT_EQ(Fold(composed), Fold(decomposed));
  EXPECT_EQ(Fold(composed), std::string("r") + kComposedE + "sum" + kComposedE + "/caf" + kComposedE + ".txt");
  // NFC alone composes and leaves letter case as it was.
  EXPECT_EQ(NFC(decomposed), composed);
}

TEST(FoldTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Folding can change the byte length: the Kelvin sign goes from three bytes to one, and nine
  // bytes of Hangul become three. An offset into a path is therefore not valid in its key.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "Docs/Report.TXT", "docs/report.txt"},
      {"sharp s stays", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"sigma simple lower", "\xCE\xA3", "\xCF\x83"},
      // Hangul syllables compose under NFC before lower-casing.
      {"hangul", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},
      {"cyrillic", "\xD0\x94\xD0\xBE\xD0\xBA", "\xD0\xB4\xD0\xBE\xD0\xBA"},
      {"dotted capital I", "\xC4\xB0", "i"},
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      // Invalid bytes are kept so distinct names keep distinct keys.
      {"invalid byte kept", "A\xFF" "B", "a\xFF" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fold(c.in), c.want);
  }
  EXPECT_EQ(FoldName("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

// The empty path is its own parent and has depth 0. Depth counts components, so "a/b/c" gives 3,
// one more than its slashes.
TEST(PathTest, ParentBaseSplitDepth) {
  struct Case {
    const char* p;
    const char* parent;
    const char* base;
    int depth;
  };
  const Case cases[] = {
      {"", "", "", 0},
      {"a", "", "a", 1},
      {"a/b", "a", "b", 2},
      {"a/b/c", "a/b", "c", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(Parent(c.p), c.parent);
    EXPECT_EQ(Base(c.p), c.base);
    // Split must agree with Parent and Base, so its halves are held against the same columns.
    auto [parent, base] = Split(c.p);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(Depth(c.p), c.depth);
  }
}

TEST(PathTest, Join) {
  // An empty parent adds no slash, which keeps the result relative.
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("a/b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", std::string("caf") + kDecomposedE), std::string("a/caf") + kComposedE);
}

TEST(PathTest, SplitExt) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
  };
  // The extension starts at the last dot and includes it, so stem and extension together give the
  // name back. A dot in first place does not count: ".bashrc" is all stem, yet ".config.json"
  // splits at its second dot.
  const Case cases[] = {
      {"report.final.txt", "report.final", ".txt"},
      {".config.json", ".config", ".json"},
      {"archive.", "archive", "."},
      {".bashrc", ".bashrc", ""},
      {"README", "README", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stem, ext] = SplitExt(c.name);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(ext, c.ext);
  }
}

// Rebase replaces the leading part `from` by `to`. With "a/b/c" and "a/b", two components go and
// "c" lands below "x"; when nothing is left over, the result is `to` itself. An empty `from`
// removes nothing.
TEST(PathTest, Rebase) {
  struct Case {
    const char* p;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"a/b/c", "a/b", "x", "x/c"},
      {"a/b", "a/b", "x/y", "x/y"},
      {"a", "", "x", "x/a"},
      {"a/b", "", "x", "x/a/b"},
      {"a", "a", "", ""},
      // Moving to the sync folder itself gives a Path, not "/b".
      {"a/b", "a", "", "b"},
      // Below `from` by key, spelled otherwise: the kept part is cut by
      // components, also where a case mapping changes the byte length (the
      // Kelvin sign folds to "k").
      {"Docs/b/c", "docs", "x", "x/b/c"},
      {"\u212A/a.txt", "k", "Moved", "Moved/a.txt"},
      {"k/a.txt", "\u212A", "", "a.txt"},
      {"\u212A", "k", "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.p) + " " + c.from + " -> " + c.to);
    EXPECT_EQ(Rebase(c.p, c.from, c.to), c.want);
  }
}

TEST(OSTest, ToString) {
  EXPECT_EQ(ToString(OS::kLinux), "Linux");
  EXPECT_EQ(ToString(OS::kWindows), "Windows");
  EXPECT_EQ(ToString(OS::kMacOS), "macOS");
  // A value made by number still has to give a text.
  EXPECT_EQ(ToString(static_cast<OS>(7)), "Linux");
}

}  // namespace
}  // namespace pellix::pathx
