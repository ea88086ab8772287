// LedgerWriter: the base changes of finished operations on their way to the
// state store. Only the base ledger (base_ledger.h) uses it.
//
// Each operation's changes are written together, in the order the
// operations finished, by a writer thread as soon as they arrive; whatever
// arrives while a write is under way goes into the next transaction, so a
// burst of small transfers costs few transactions and none waits for a
// timer. After a crash only the operations still running are in doubt: a
// file that finished before is in the base, and the next pass does not take
// this computer's own upload for another device's change.
//
// Thread-safe. Add never waits for the store; Flush does.
#ifndef PELLIX_EXEC_LEDGER_WRITER_H_
#define PELLIX_EXEC_LEDGER_WRITER_H_

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "state/store.h"

namespace pellix::exec {

class LedgerWriter {
 public:
  // `store` may be null: changes then stay in memory only. `failed` is
  // called, without any lock of the ledger held, for every write that
  // failed; its changes are not written again.
  LedgerWriter(state::Store* store, std::function<void(const Error&)> failed);
  // Writes what is still waiting, then stops the writer.
  ~LedgerWriter();
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  // One operation's changes, applied in list order after every change added
  // before them; the journal records of its work go in the same
  // transaction.
  void Add(std::vector<state::BaseChange> changes, std::vector<std::string> done_journal = {});
  // Returns once everything added before the call is written (or failed).
  void Flush();

 private:
  // Writes whatever waits, in one transaction; false when nothing did.
  bool writeWaiting();
  void writeLoop();

  state::Store* const store_;
  const std::function<void(const Error&)> failed_;
  Mutex mu_;
  // A plain flag, not a stop_token wait: those can lose a wake-up in the
  // Windows tool chain's library.
  std::condition_variable_any cv_;
  std::vector<state::BaseChange> waiting_ PELLIX_GUARDED_BY(mu_);
  std::vector<std::string> waiting_journal_ PELLIX_GUARDED_BY(mu_);
  bool stopping_ PELLIX_GUARDED_BY(mu_) = false;
  // Held across one write, so that batches reach the store in the order
  // they were taken.
  Mutex write_mu_;
  // Declared last: it stops before the members it uses go.
  std::jthread writer_;
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_LEDGER_WRITER_H_
