// The status lists the engine keeps for its front ends: the problems of the
// last pass (and of the engine itself), and the recent activity, each
// bounded so that a long run never grows them without end.
//
// Plain values with no lock of their own: the engine keeps them under its
// mutex.
#ifndef PELLIX_ENGINE_LISTS_H_
#define PELLIX_ENGINE_LISTS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "plan/model.h"
#include "state/store.h"

namespace pellix::engine {

// Problems in the order they were found; the oldest go first once there are
// more than kMax.
class ProblemList {
 public:
  static constexpr size_t kMax = 500;

  void Add(plan::Problem p);
  void Append(const std::vector<plan::Problem>& list);
  // What a pass found replaces the list: the plan's problems, then the
  // pass's own.
  void Replace(std::vector<plan::Problem> found, const std::vector<plan::Problem>& extra);
  // Drops the problems about no particular item that say `message`.
  void DropGeneral(const std::string& message);

  size_t Size() const { return list_.size(); }
  const std::vector<plan::Problem>& All() const { return list_; }

 private:
  void trim();
  std::vector<plan::Problem> list_;
};

// Successful operations, oldest first; at most kMax in memory, of which the
// newest kKept are written into the metadata to be shown again after a
// restart (enough for the lists, small enough to write with every change).
class ActivityList {
 public:
  static constexpr size_t kMax = 200;
  static constexpr size_t kKept = 50;

  // The list as the metadata kept it.
  void Restore(const std::vector<state::ActivityRecord>& records);
  void Add(const std::vector<plan::Activity>& list);
  // Newest first.
  std::vector<plan::Activity> Newest() const;
  // The newest kKept, oldest first, as the metadata keeps them.
  std::vector<state::ActivityRecord> Kept() const;

 private:
  std::vector<plan::Activity> list_;
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_LISTS_H_
