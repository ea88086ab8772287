/*
 * Carries base changes to the store through two queues, changes and finished journal ids, which
 * are filled and emptied together under mu_. The writer thread and Flush both drain them through
 * writeWaiting, one batch at a time.
 */
#include "exec/ledger_writer.h"

#include <utility>

namespace pellix::exec {

LedgerWriter::LedgerWriter(state::Store* store, std::function<void(const Error&)> failed)
    : store_(store), failed_(std::move(failed)) {
  if (store_ != nullptr) writer_ = std::jthread([this] { writeLoop(); });
}

LedgerWriter::~LedgerWriter() {
  if (writer_.joinable()) {
    {
      MutexLock g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }
  // writeLoop returns on stopping_ without looking at the queues, so whatever arrived since its
  // last batch is written here, after the join.
  Flush();
}

void LedgerWriter::Add(std::vector<state::BaseChange> changes, std::vector<std::string> done_journal) {
  if ((changes.empty() && done_journal.empty()) || store_ == nullptr) return;
  {
    MutexLock g(mu_);
    waiting_journal_.insert(waiting_journal_.end(), done_journal.begin(), done_journal.end());
    if (waiting_.empty()) {
      waiting_ = std::move(changes);
    } else {
      waiting_.insert(waiting_.end(), std::make_move_iterator(changes.begin()),
                      std::make_move_iterator(changes.end()));
    }
  }
  cv_.notify_all();
}

void LedgerWriter::Flush() {
  if (store_ == nullptr) return;
  // The writer may hold a batch taken before this call: write_mu_ waits
  // for it, and what is left is written here.
  (void)writeWaiting();
}

bool LedgerWriter::writeWaiting() {
  Error err;
  {
    MutexLock w(write_mu_);
    std::vector<state::BaseChange> batch;
    std::vector<std::string> done;
    {
      // mu_ is held for the swap alone, so Add can queue more while the store is writing.
      MutexLock g(mu_);
      batch.swap(waiting_);
      done.swap(waiting_journal_);
    }
    if (batch.empty() && done.empty()) return false;
    err = store_->ApplyBase(batch, done);
  }
  // write_mu_ is released by now, so the callback can call Flush without deadlocking.
  if (!err.ok() && failed_) failed_(err);
  return true;
}

void LedgerWriter::writeLoop() {
  for (;;) {
    {
      MutexLock g(mu_);
      while (!stopping_ && waiting_.empty() && waiting_journal_.empty()) cv_.wait(mu_);
      if (stopping_) return;
    }
    (void)writeWaiting();
  }
}

}  // namespace pellix::exec
