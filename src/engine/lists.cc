/*
 * Both lists are vectors with the oldest entry first: new entries go on the back, and trimming
 * erases from the front. Activity also makes a round trip through stored records: Kept writes the
 * tail of the list, and Restore rebuilds it in the same order. Newest reverses a copy for display.
 */
#include "engine/lists.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pellix::engine {

void ProblemList::Add(plan::Problem p) {
  list_.push_back(std::move(p));
  trim();
}

void ProblemList::Append(const std::vector<plan::Problem>& list) {
  list_.insert(list_.end(), list.begin(), list.end());
  trim();
}

void ProblemList::Replace(std::vector<plan::Problem> found,
                          const std::vector<plan::Problem>& extra) {
  list_ = std::move(found);
  list_.insert(list_.end(), extra.begin(), extra.end());
}

void ProblemList::DropGeneral(const std::string& message) {
  std::erase_if(list_, [&message](const plan::Problem& p) {
    return p.path.empty() && p.message == message;
  });
}

void ProblemList::trim() {
  // With 502 entries this erases the first two. The size test matters because end() - kMax would
  // point before the start of a shorter list.
  if (list_.size() > kMax) list_.erase(list_.begin(), list_.end() - kMax);
}

void ActivityList::Restore(const std::vector<state::ActivityRecord>& records) {
  list_.clear();
  for (const state::ActivityRecord& r : records) {
    plan::Activity a;
    a.at = plan::TimePoint(std::chrono::milliseconds(r.at));
    a.path = r.path;
    a.action = r.action;
    a.bytes = r.bytes;
    // A record holds the action's text but no kind, so the kind is found by comparing names.
    // Without a match, a.kind keeps its initial value.
    for (int k = 1; k <= 13; ++k) {
      if (plan::ToString(static_cast<plan::OpKind>(k)) == r.action) {
        a.kind = static_cast<plan::OpKind>(k);
      }
    }
    list_.push_back(std::move(a));
  }
}

void ActivityList::Add(const std::vector<plan::Activity>& list) {
  list_.insert(list_.end(), list.begin(), list.end());
  if (list_.size() > kMax) list_.erase(list_.begin(), list_.end() - kMax);
}

std::vector<plan::Activity> ActivityList::Newest() const {
  return std::vector<plan::Activity>(list_.rbegin(), list_.rend());
}

std::vector<state::ActivityRecord> ActivityList::Kept() const {
  std::vector<state::ActivityRecord> kept;
  // Sizes are unsigned, so a plain subtraction would wrap on a short list: 200 entries start at
  // 150, 30 start at 0.
  size_t from = list_.size() > kKept ? list_.size() - kKept : 0;
  for (size_t i = from; i < list_.size(); ++i) {
    const plan::Activity& a = list_[i];
    kept.push_back(state::ActivityRecord{
        std::chrono::duration_cast<std::chrono::milliseconds>(a.at.time_since_epoch()).count(),
        a.path, a.action, a.bytes});
  }
  return kept;
}

}  // namespace pellix::engine
