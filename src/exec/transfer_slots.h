// TransferSlots: the slots of one parallel group of transfers. Its workers
// take the group's operations in order from a shared cursor while each
// holds one of a fixed number of slots, so no thread is started per
// operation; a transfer that waits without moving bytes gives its slot up
// through the Slot it was handed, and a worker standing by takes it.
//
// Thread-safe; a Slot belongs to one worker and is used only on its thread.
#ifndef PELLIX_EXEC_TRANSFER_SLOTS_H_
#define PELLIX_EXEC_TRANSFER_SLOTS_H_

#include <condition_variable>
#include <cstddef>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix::exec {

class TransferSlots;

// One worker's hold on a slot of its group, handed down to the transfer it
// runs. A Slot of no group (the default, for an operation run on its own)
// holds nothing.
class Slot {
 public:
  Slot() = default;
  explicit Slot(TransferSlots& group) : group_(&group) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Gives the slot up; nothing when it is not held.
  void Release();
  // The workers of the group; 1 outside one.
  int Workers() const;

 private:
  friend class TransferSlots;
  TransferSlots* const group_ = nullptr;
  bool held_ = false;
};

class TransferSlots {
 public:
  // `slots` held at once by `workers` workers over `ops` operations.
  TransferSlots(int slots, int workers, size_t ops);
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // Waits for a free slot and takes it, with the next operation's index;
  // nullopt, holding nothing, once every operation is taken.
  std::optional<size_t> Take(Slot& slot);
  // Called by each worker as it leaves: those waiting for a slot see the
  // end of the group too.
  void Leaving();
  int Workers() const { return workers_; }

 private:
  friend class Slot;

  const int workers_;
  const size_t ops_;
  Mutex mu_;
  std::condition_variable_any cv_;
  int free_ PELLIX_GUARDED_BY(mu_);
  size_t next_ PELLIX_GUARDED_BY(mu_) = 0;
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_TRANSFER_SLOTS_H_
