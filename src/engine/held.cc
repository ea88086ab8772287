/*
 * Takes one set of held deletions from question to answer. Ask stores a plan only while the
 * caller's count still equals answers_. Allow turns the confirmed paths into folded keys and
 * raises the count, so an Ask or UseAllowances still carrying the earlier count changes nothing.
 * End clears the hold but leaves the allowances for the next pass to read.
 */
#include "engine/held.h"

#include <utility>

#include "pathx/path.h"

namespace pellix::engine {

void HeldDeletes::Restore(std::vector<std::string> all, std::vector<std::string> remote,
                          std::vector<std::string> local, std::string question) {
  paths_ = std::move(all);
  remote_ = std::move(remote);
  local_ = std::move(local);
  question_ = std::move(question);
}

bool HeldDeletes::Ask(uint64_t answers, std::vector<std::string> all,
                      std::vector<std::string> remote, std::vector<std::string> local,
                      std::string question) {
  if (answers != answers_) return false;
  Restore(std::move(all), std::move(remote), std::move(local), std::move(question));
  return true;
}

void HeldDeletes::Allow(const std::vector<std::string>& remote,
                        const std::vector<std::string>& local) {
  // Replaces an earlier allowance rather than adding to it. The arguments may refer to remote_ and
  // local_ themselves, so those must stay untouched here.
  allow_remote_.clear();
  allow_local_.clear();
  for (const std::string& p : remote) allow_remote_.insert(pathx::Fold(p));
  for (const std::string& p : local) allow_local_.insert(pathx::Fold(p));
  ++answers_;
}

void HeldDeletes::End(bool count_answer) {
  paths_.clear();
  remote_.clear();
  local_.clear();
  question_.clear();
  if (count_answer) ++answers_;
}

void HeldDeletes::Drop() {
  paths_.clear();
  remote_.clear();
  local_.clear();
  question_.clear();
  allow_remote_.clear();
  allow_local_.clear();
}

void HeldDeletes::UseAllowances(uint64_t answers) {
  if (answers != answers_) return;
  allow_remote_.clear();
  allow_local_.clear();
}

}  // namespace pellix::engine
