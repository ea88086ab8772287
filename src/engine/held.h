// HeldDeletes: deletions a pass held back for the user to answer, the
// question they ask, and the deletions an answer allows the next pass.
//
// Answers are counted: a pass notes the count when it begins, and one that
// planned before an answer neither asks the question again (Ask) nor uses
// up the allowance meant for the pass after it (UseAllowances).
//
// A plain value with no lock of its own: the engine keeps it under its mutex.
#ifndef PELLIX_ENGINE_HELD_H_
#define PELLIX_ENGINE_HELD_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace pellix::engine {

class HeldDeletes {
 public:
  // Holds these paths (removals from the server, items to take off this
  // computer, and both together) with this question, whatever the count of
  // answers; for a hold kept from an earlier run.
  void Restore(std::vector<std::string> all, std::vector<std::string> remote,
               std::vector<std::string> local, std::string question);
  // Holds what a pass planned, unless an answer came since the pass began
  // with `answers` (then it is about these deletions, and false is
  // returned with the hold left as it is).
  bool Ask(uint64_t answers, std::vector<std::string> all, std::vector<std::string> remote,
           std::vector<std::string> local, std::string question);
  // The user confirmed the deletions of these paths: their folded keys are
  // what the next pass may delete, and the answer is counted.
  void Allow(const std::vector<std::string>& remote, const std::vector<std::string>& local);
  // The hold is answered and ends; put-back answers are counted here,
  // confirmations were counted by Allow.
  void End(bool count_answer);
  // The sync folder moved: the hold and any allowance go with the old
  // folder. The count of answers stays.
  void Drop();
  // A pass that began with `answers` has used the allowance, unless an
  // answer came while it ran: that one is for the next pass.
  void UseAllowances(uint64_t answers);

  bool Holding() const { return !paths_.empty(); }
  const std::vector<std::string>& Paths() const { return paths_; }
  const std::vector<std::string>& Remote() const { return remote_; }
  const std::vector<std::string>& Local() const { return local_; }
  const std::string& Question() const { return question_; }
  const std::set<std::string>& AllowedRemote() const { return allow_remote_; }
  const std::set<std::string>& AllowedLocal() const { return allow_local_; }
  uint64_t Answers() const { return answers_; }

 private:
  // Shown again after a pass that did other work beside the hold.
  std::string question_;
  std::vector<std::string> paths_;
  std::vector<std::string> remote_;
  std::vector<std::string> local_;
  std::set<std::string> allow_remote_;
  std::set<std::string> allow_local_;
  uint64_t answers_ = 0;
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_HELD_H_
