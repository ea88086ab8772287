/*
 * Checks Base through its public calls: lookups by folded key, prefix listing, the index under
 * many changes, and the return of texts and hashes exactly as given. Entries come from one small
 * helper, and the long run compares Base with a plain map fed the same steps.
 */
#include "state/base.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "state/store.h"

namespace pellix::state {
namespace {

Entry file(std::string path, int64_t size) {
  Entry e;
  e.path = std::move(path);
  // Uses e.path because path has already been moved from.
  e.remote_id = "id-" + e.path;
  e.remote_size = size;
  return e;
}

TEST(Base, PutGetDropAndApply) {
  Base b;
  b.Put(file("Docs/A.txt", 1));
  ASSERT_TRUE(b.Contains("docs/a.txt"));
  EXPECT_EQ(b.Get("docs/a.txt")->path, "Docs/A.txt");
  EXPECT_FALSE(b.Get("Docs/A.txt"));  // keys are folded; the path is not a key
  b.Apply({BaseChange{"docs/b.txt", file("Docs/b.txt", 2), false},
           BaseChange{"docs/a.txt", std::nullopt, true}});
  EXPECT_FALSE(b.Contains("docs/a.txt"));
  EXPECT_EQ(b.Get("docs/b.txt")->remote_size, 2);
  EXPECT_FALSE(b.Drop("docs/a.txt"));
  EXPECT_EQ(b.Size(), 1u);
}

TEST(Base, KeysUnderStopsAtComponentBoundaries) {
  Base b;
  for (const char* p : {"a", "a/x", "a/y/z", "ab", "ab/x", "b"}) b.Put(file(p, 0));
  std::vector<std::string> keys = b.KeysUnder("a");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/x", "a/y/z"}));
  EXPECT_EQ(b.KeysUnder("").size(), 6u);
}

// The open-addressing index closes the gap a dropped key leaves: a long
// run of puts, replacements and drops must agree with a plain map.
TEST(Base, AgreesWithAMapThroughPutsAndDrops) {
  Base b;
  BaseMap m;
  // A fixed seed repeats the same steps on every run, and 700 possible keys make replacements and
  // drops of present keys frequent.
  uint64_t x = 12345;
  for (int step = 0; step < 20000; step++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string key = "k" + std::to_string(x % 700);
    if (x % 3 == 0) {
      EXPECT_EQ(b.Drop(key), m.erase(key) == 1);
    } else {
      Entry e = file(key, static_cast<int64_t>(x % 1000));
      // The kind may change when a key is replaced, which tests the file count too.
      e.is_dir = x % 5 == 0;
      b.Put(key, e);
      m[key] = e;
    }
  }
  EXPECT_EQ(b.Size(), m.size());
  size_t files = 0;
  for (const auto& [k, e] : m) {
    ASSERT_EQ(b.Get(k), e) << k;
    if (!e.is_dir) files++;
  }
  EXPECT_EQ(b.Files(), files);
  // ToBase fills a new Base in the map's order and without dead positions, so equality must not
  // depend on either.
  EXPECT_EQ(b, ToBase(m));
}

TEST(Base, TextsAndHashesComeBackAsGiven) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string path, remote_name, sha;
  };
  const Case cases[] = {
      {"lower-case hex is kept as raw bytes", "Docs/R.txt", "R.txt", lower},
      {"upper-case hex keeps its case", "Docs/R.txt", "R.txt", upper},
      {"a hash of another length", "r.txt", "R.TXT", "abc"},
      {"no hash", "a", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = file(c.path, 3);
    e.remote_name = c.remote_name;
    e.remote_sha = c.sha;
    // In the case without a hash the two fields differ in form, so a mix-up of their flags would
    // show.
    e.synced_sha = c.sha.empty() ? lower : c.sha;
    e.local_ident = fsx::FileID{7, 9};
    Base b;
    b.Put(e);
    EXPECT_EQ(b.Get(pathx::Fold(c.path)), e);
    EntryView v = b.ViewAt(b.IndexOf(pathx::Fold(c.path)));
    // Only 64 lower-case digits are held raw; the other cases must keep their text.
    EXPECT_EQ(v.remote_sha.raw != nullptr, c.sha == lower);
    EXPECT_TRUE(v.remote_sha.Is(c.sha));
    EXPECT_EQ(v.ToEntry(), e);
  }
}

}  // namespace
}  // namespace pellix::state
