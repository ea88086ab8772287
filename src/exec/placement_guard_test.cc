#include "exec/placement_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exec/executor_internal.h"
#include "fsx/fs.h"
#include "testsupport/temp_dir.h"

namespace pellix::exec {
namespace {

constexpr char kNfd[] = "Cafe\xcc\x81.txt";

// Each case: names in the folder "d" before the guard looks, an optional
// placement before the one under test (so the guard has listed the folder
// already), names the user makes after that, and the placement asked for.
TEST(PlacementGuard, NewNamesNeverStandBesideATwin) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    const char* first;  // placed before the user's names appear; may be null
    std::vector<std::string> user;
    const char* path;
    const char* from;  // the item moved to path, if any
    bool case_only;    // the twin differs in letter case only
    bool placed;
  };
  const Case cases[] = {
      {"no twin", {"other.txt"}, nullptr, {}, "d/report.txt", "", false, true},
      {"a twin in letter case", {"Report.txt"}, nullptr, {}, "d/report.txt", "", true, false},
      {"a twin in normalization", {kNfd}, nullptr, {}, "d/Caf\xc3\xa9.txt", "", false, false},
      // The item's own old name is no twin: a rename in letter case only.
      {"its own old name", {"Report.txt"}, nullptr, {}, "d/report.txt", "d/Report.txt", true, true},
      // The folder changed since the guard last listed it: it looks again.
      {"a twin made after the last look", {}, "d/\xc3\x84.txt", {kNfd}, "d/Caf\xc3\xa9.txt", "", false, false},
  };
  std::unique_ptr<fsx::FS> fs = fsx::NewRealFs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A disk that does not tell letter case apart refuses such a twin
    // itself (and the guard leaves it to the disk).
    if (c.case_only && fs->OS() == pathx::OS::kWindows) continue;
    testsupport::TempDir tmp;
    const std::string root = tmp.MakeDir("root");
    for (const std::string& n : c.before) tmp.WriteFile("root/d/" + n, "theirs");
    tmp.MakeDir("root/d");
    FolderNames names(fs.get(), root);
    PlacementGuard guard(fs.get(), names);
    auto write = [&](const std::string& path) {
      return [&, path] {
        testsupport::WriteFile(fsx::AbsOf(root, path), "ours");
        return Error();
      };
    };
    if (c.first != nullptr) {
      ASSERT_TRUE(guard.PlaceNew(c.first, {}, write(c.first)).ok());
    }
    for (const std::string& n : c.user) tmp.WriteFile("root/d/" + n, "the user's");
    if (!c.user.empty()) {
      // Folder times are coarse: set one the guard cannot have seen.
      ASSERT_TRUE(fs->Chtimes(tmp.Join("root/d"), TimePoint(std::chrono::hours(24 * 365 * 31))).ok());
    }
    bool ran = false;
    Error err = guard.PlaceNew(c.path, c.from, [&] {
      ran = true;
      if (*c.from != '\0') {
        return fs->Rename(fsx::AbsOf(root, c.from), fsx::AbsOf(root, c.path));
      }
      return write(c.path)();
    });
    EXPECT_EQ(ran, c.placed);
    if (c.placed) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_TRUE(Is(err, kErrSkipped)) << err.Text();
    }
  }
}

}  // namespace
}  // namespace pellix::exec
