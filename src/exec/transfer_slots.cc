/*
 * Hands out operation indexes in order while counting free slots; a Slot must be released before
 * its next Take.
 */
#include "exec/transfer_slots.h"


namespace pellix::exec {

void Slot::Release() {
  if (group_ == nullptr || !held_) return;
  held_ = false;
  {
    MutexLock g(group_->mu_);
    group_->free_++;
  }
  group_->cv_.notify_one();
}

int Slot::Workers() const { return group_ == nullptr ? 1 : group_->workers_; }

TransferSlots::TransferSlots(int slots, int workers, size_t ops)
    : workers_(workers), ops_(ops), free_(slots) {}

std::optional<size_t> TransferSlots::Take(Slot& slot) {
  MutexLock l(mu_);
  while (free_ <= 0 && next_ < ops_) cv_.wait(mu_);
  if (next_ >= ops_) return std::nullopt;
  free_--;
  slot.held_ = true;
  return next_++;
}

// Taking the last operation wakes nobody, so workers asleep in Take need this to see next_ at
// ops_.
void TransferSlots::Leaving() { cv_.notify_all(); }

}  // namespace pellix::exec
