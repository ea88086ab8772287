// Test helpers for the scan tests: readable views of snapshots and
// problems. Test-only.
#ifndef PELLIX_PLAN_SCAN_TEST_UTIL_H_
#define PELLIX_PLAN_SCAN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/scan.h"

namespace pellix::plan::testutil {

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
