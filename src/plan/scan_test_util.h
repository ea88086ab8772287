// Test helpers for the scan tests: a temporary folder that removes itself,
// and small tree builders. Test-only.
#ifndef PELLIX_PLAN_SCAN_TEST_UTIL_H_
#define PELLIX_PLAN_SCAN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "plan/scan.h"

namespace pellix::plan::testutil {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("pellix-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder in the platform's own form.
  std::string Root() const { return path_.string(); }
  std::filesystem::path At(const std::string& rel) const {
    return path_ / std::filesystem::path(rel).make_preferred();
  }
  // Creates a file (and its parent folders) holding `size` bytes.
  void File(const std::string& rel, size_t size = 0) const {
    std::filesystem::create_directories(At(rel).parent_path());
    std::ofstream(At(rel), std::ios::binary) << std::string(size, 'x');
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(At(rel)); }

 private:
  std::filesystem::path path_;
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
