// BaseLedger: the executor's record of base changes during one run. It
// applies each change to the in-memory base at once and hands it to the
// state store through a LedgerWriter: the changes of an operation wait for
// the operation's end (an OpScope on its thread), so that each operation
// reaches the store whole and a crash loses only the operations still
// running; changes made outside an operation go at once.
//
// Thread-safe. The base must outlive the ledger and is touched only under
// the ledger's lock while the ledger lives.
#ifndef PELLIX_EXEC_BASE_LEDGER_H_
#define PELLIX_EXEC_BASE_LEDGER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "exec/ledger_writer.h"
#include "state/base.h"
#include "state/store.h"

namespace pellix::exec {

class BaseLedger {
 public:
  // `left_out` says whether the selection in force now leaves a path out
  // (may be empty: nothing is); what finished there stays out of the base.
  // `store` and `failed` are as for LedgerWriter.
  BaseLedger(state::Base& base, state::Store* store,
             std::function<bool(std::string_view)> left_out,
             std::function<void(const Error&)> failed);
  BaseLedger(const BaseLedger&) = delete;
  BaseLedger& operator=(const BaseLedger&) = delete;

  // Collects the changes made on the constructing thread while it lives,
  // as one operation's; Finish hands them to the store. A scope opened
  // inside another on the same thread collects nothing of its own.
  class OpScope {
   public:
    explicit OpScope(BaseLedger& ledger);
    ~OpScope();
    OpScope(const OpScope&) = delete;
    OpScope& operator=(const OpScope&) = delete;
    // Ends the collection and sends what was collected.
    void Finish();

   private:
    friend class BaseLedger;
    BaseLedger& ledger_;
    std::vector<state::BaseChange> changes_;
    std::vector<std::string> done_journal_;
    bool active_ = false;
  };

  void Put(const state::Entry& e);
  void Drop(const std::string& key);
  void DropUnder(const std::string& key);
  // After the item at from moved to to: its entry and those below it
  // follow (or leave the base, when to is left out). The old keys' removals
  // go before the new keys' entries, so a rename in letter case only keeps
  // them.
  void Rebase(std::string_view from, std::string_view to);
  std::optional<state::Entry> Get(const std::string& key);
  std::vector<std::pair<std::string, state::Entry>> Under(const std::string& key);
  // Removes a journal record together with the base changes of the
  // operation running on this thread.
  void DropJournalWithBase(const std::string& id);
  // Returns once every change handed on so far is written (or failed).
  void Flush();

 private:
  // The scope collecting this thread's changes for this ledger; null when
  // none does.
  OpScope* scopeHere() const;
  void note(std::vector<state::BaseChange> changes);
  bool leftOut(std::string_view path) const { return left_out_ && left_out_(path); }

  const std::function<bool(std::string_view)> left_out_;
  Mutex mu_;
  state::Base* const base_ PELLIX_PT_GUARDED_BY(mu_);
  LedgerWriter writer_;
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_BASE_LEDGER_H_
