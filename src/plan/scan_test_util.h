// Test helpers for the scan tests: a temporary folder with small tree
// builders, and readable views of snapshots and problems. Test-only.
#ifndef PELLIX_PLAN_SCAN_TEST_UTIL_H_
#define PELLIX_PLAN_SCAN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plan/scan.h"
#include "testsupport/temp_dir.h"

namespace pellix::plan::testutil {

// The shared temporary folder, with the scan tests' tree builders.
class TempDir : public testsupport::TempDir {
 public:
  // The folder in the platform's own form.
  std::string Root() const { return Path(); }
  std::filesystem::path At(const std::string& rel) const {
    std::string p = Join(rel);
    return std::filesystem::path(std::u8string(p.begin(), p.end()));
  }
  // Creates a file (and its parent folders) holding `size` bytes.
  void File(const std::string& rel, size_t size = 0) const { WriteFile(rel, std::string(size, 'x')); }
  void Dir(const std::string& rel) const { MakeDir(rel); }
};

// Node paths of a snapshot in insertion order.
inline std::vector<std::string> NodePaths(const LocalSnapshot& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.Size(); ++i) out.push_back(s.NodeAt(i).path);
  return out;
}

// Problems as "path|kind|message".
inline std::vector<std::string> ProblemLines(const std::vector<Problem>& list) {
  std::vector<std::string> out;
  for (const Problem& p : list) {
    out.push_back(p.path + "|" + std::string(ToString(p.kind)) + "|" + p.message);
  }
  return out;
}

}  // namespace pellix::plan::testutil

#endif  // PELLIX_PLAN_SCAN_TEST_UTIL_H_
