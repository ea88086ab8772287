// Base: the base held in memory — path key (the folded path) -> Entry — as
// the planner reads it and the executor keeps it up to date during a pass.
//
// Callers see entries only as values (Get returns a copy, ForEach lends a
// record for the length of one call), so the representation inside is free
// to be compact: a million synced paths must fit beside the two snapshots.
//
// Thread-safety: a Base is a plain value with no lock of its own. Any number
// of threads may read one at once; a writer needs the owner's lock.
#ifndef PELLIX_STATE_BASE_H_
#define PELLIX_STATE_BASE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/entry.h"

namespace pellix::state {

struct BaseChange;

class Base {
 public:
  Base() = default;
  Base(const Base&) = default;
  Base& operator=(const Base&) = default;
  Base(Base&&) noexcept = default;
  Base& operator=(Base&&) noexcept = default;

  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  bool Contains(std::string_view key) const;
  // A copy of the entry stored under `key`, or nullopt.
  std::optional<Entry> Get(std::string_view key) const;
  // Stores `entry` under `key` (replacing what was there). The key is the
  // folded path of the entry; callers that hold only the entry use Put(entry).
  void Put(std::string_view key, const Entry& entry);
  void Put(std::string_view key, Entry&& entry);
  void Put(const Entry& entry);
  // Removes `key`; false when it was not there.
  bool Drop(std::string_view key);
  // Applies the changes in list order (a change without an entry and without
  // `remove` is ignored).
  void Apply(const std::vector<BaseChange>& changes);
  // Every key equal to `key` or below it (starting with key + "/"), in no
  // particular order. An empty key means every key.
  std::vector<std::string> KeysUnder(std::string_view key) const;
  // Calls fn for every entry, in no particular order. The record lent to fn
  // is valid only during that call; fn must not change this Base.
  void ForEach(const std::function<void(std::string_view key, const Entry& entry)>& fn) const;
  void Clear();
  void Reserve(size_t n);

  bool operator==(const Base& o) const;

 private:
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pellix::state

#endif  // PELLIX_STATE_BASE_H_
