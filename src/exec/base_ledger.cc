/*
 * Changes are applied to the in-memory base under mu_, then passed to note as BaseChange records
 * once the lock is released. note appends them to the scope open on the calling thread, or gives
 * them straight to the writer. The link between the two is a thread-local pointer, so a change
 * made on another thread does not join the operation. Get and Under read the in-memory base and
 * therefore see changes the store has not received yet.
 */
#include "exec/base_ledger.h"

#include <iterator>

#include "pathx/path.h"

namespace pellix::exec {
namespace {

// The scope collecting the changes of the operation running on this thread.
thread_local BaseLedger::OpScope* t_scope = nullptr;

}  // namespace

BaseLedger::BaseLedger(state::Base& base, state::Store* store,
                       std::function<bool(std::string_view)> left_out,
                       std::function<void(const Error&)> failed)
    : left_out_(std::move(left_out)), base_(&base), writer_(store, std::move(failed)) {}

// The pointer is shared by all ledgers on a thread, so a scope for a second ledger opened inside
// this one also stays inactive, and that ledger's changes go straight to its writer.
BaseLedger::OpScope::OpScope(BaseLedger& ledger) : ledger_(ledger) {
  if (t_scope == nullptr) {
    t_scope = this;
    active_ = true;
  }
}

BaseLedger::OpScope::~OpScope() { Finish(); }

// Must run on the constructing thread, whose pointer it clears. The active_ check makes a second
// call harmless and keeps a nested scope from ending the outer one.
void BaseLedger::OpScope::Finish() {
  if (!active_) return;
  active_ = false;
  t_scope = nullptr;
  ledger_.writer_.Add(std::move(changes_), std::move(done_journal_));
}

BaseLedger::OpScope* BaseLedger::scopeHere() const {
  return t_scope != nullptr && &t_scope->ledger_ == this ? t_scope : nullptr;
}

void BaseLedger::Put(const state::Entry& e) {
  std::string key = pathx::Fold(e.path);
  // What finished in a folder left out meanwhile stays out of the base:
  // the folder's removal from this computer reads the base to decide what
  // is safe to take away, and an entry written after it would make the
  // item look deleted here once the folder is taken back in.
  if (leftOut(e.path)) return;
  {
    MutexLock g(mu_);
    base_->Put(key, e);
  }
  std::vector<state::BaseChange> c;
  c.push_back(state::BaseChange{std::move(key), e, false});
  note(std::move(c));
}

void BaseLedger::Drop(const std::string& key) {
  {
    MutexLock g(mu_);
    base_->Drop(key);
  }
  std::vector<state::BaseChange> c;
  c.push_back(state::BaseChange{key, std::nullopt, true});
  note(std::move(c));
}

void BaseLedger::DropUnder(const std::string& key) {
  std::vector<state::BaseChange> c;
  {
    MutexLock g(mu_);
    for (const std::string& k : base_->KeysUnder(key)) {
      base_->Drop(k);
      c.push_back(state::BaseChange{k, std::nullopt, true});
    }
  }
  note(std::move(c));
}

std::optional<state::Entry> BaseLedger::Get(const std::string& key) {
  MutexLock g(mu_);
  return base_->Get(key);
}

std::vector<std::pair<std::string, state::Entry>> BaseLedger::Under(const std::string& key) {
  MutexLock g(mu_);
  std::vector<std::pair<std::string, state::Entry>> out;
  for (const std::string& k : base_->KeysUnder(key)) {
    if (auto e = base_->Get(k)) out.emplace_back(k, std::move(*e));
  }
  return out;
}

void BaseLedger::Rebase(std::string_view from, std::string_view to) {
  std::string key = pathx::Fold(from);
  // Asked once, for the destination itself, and before mu_ is taken; the answer covers the whole
  // subtree.
  const bool into_left_out = leftOut(to);
  std::vector<state::BaseChange> c;
  {
    // Entries are copied out before their keys are dropped. Moving A to B with A/x below records
    // the removals of a and a/x, then the entries b and b/x.
    MutexLock g(mu_);
    std::vector<state::Entry> moved;
    std::vector<std::string> keys = base_->KeysUnder(key);
    for (const std::string& k : keys) {
      if (auto e = base_->Get(k)) {
        e->path = pathx::Rebase(e->path, from, to);
        moved.push_back(std::move(*e));
      }
    }
    for (const std::string& k : keys) {
      base_->Drop(k);
      c.push_back(state::BaseChange{k, std::nullopt, true});
    }
    for (state::Entry& e : moved) {
      if (into_left_out) break;
      std::string nk = pathx::Fold(e.path);
      base_->Put(nk, e);
      c.push_back(state::BaseChange{std::move(nk), std::move(e), false});
    }
  }
  note(std::move(c));
}

void BaseLedger::note(std::vector<state::BaseChange> changes) {
  if (changes.empty()) return;
  if (OpScope* scope = scopeHere()) {
    auto& mine = scope->changes_;
    mine.insert(mine.end(), std::make_move_iterator(changes.begin()),
                std::make_move_iterator(changes.end()));
    return;
  }
  writer_.Add(std::move(changes));
}

void BaseLedger::DropJournalWithBase(const std::string& id) {
  if (OpScope* scope = scopeHere()) {
    scope->done_journal_.push_back(id);
    return;
  }
  writer_.Add({}, {id});
}

// Changes still held by an open scope are not covered; they reach the writer only at Finish.
void BaseLedger::Flush() { writer_.Flush(); }

}  // namespace pellix::exec
