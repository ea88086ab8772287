// Base: the base held in memory — path key (the folded path) -> Entry — as
// the planner reads it and the executor keeps it up to date during a pass.
//
// Callers see entries as values (Get returns a copy, ForEach lends a record
// for the length of one call); readers of many entries use the views
// (ViewAt, IndexOf), which borrow the stored bytes. Inside, a million synced
// paths must fit beside the two snapshots: each entry is one fixed record
// with its texts in a shared byte arena and its hashes as 32 raw bytes, found
// through one open-addressing index on the key's hash.
//
// Thread-safety: a Base is a plain value with no lock of its own. Any number
// of threads may read one at once; a writer needs the owner's lock. Views
// stay valid until the Base is changed.
#ifndef PELLIX_STATE_BASE_H_
#define PELLIX_STATE_BASE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/entry.h"

namespace pellix::state {

struct BaseChange;

// A stored hash: 32 raw bytes when it was 64 lower-case hexadecimal digits
// (the common case), else its text as given.
struct HashView {
  const uint8_t* raw = nullptr;
  std::string_view text;

  bool Empty() const { return !raw && text.empty(); }
  // Whether this is the hash written as hex (compared as the stored text
  // would be, so "" equals only an empty hash).
  bool Is(std::string_view hex) const;
  std::string Text() const;
  bool operator==(const HashView& o) const;
};

// A stored entry without copies; the same fields as Entry.
struct EntryView {
  std::string_view path;
  bool is_dir = false;
  std::string_view remote_id;
  std::string_view remote_parent_id;
  std::string_view remote_name;
  int64_t remote_size = 0;
  int64_t remote_mtime_ms = 0;
  HashView remote_sha;
  int64_t local_size = 0;
  int64_t local_mtime_unix_nano = 0;
  fsx::FileID local_ident;
  HashView synced_sha;

  Entry ToEntry() const;
};

class Base {
 public:
  Base();
  ~Base();
  Base(const Base& o);
  Base& operator=(const Base& o);
  Base(Base&&) noexcept;
  Base& operator=(Base&&) noexcept;

  size_t Size() const { return live_; }
  bool Empty() const { return Size() == 0; }
  bool Contains(std::string_view key) const { return IndexOf(key) != kNone; }
  // A copy of the entry stored under `key`, or nullopt.
  std::optional<Entry> Get(std::string_view key) const;
  // Stores `entry` under `key` (replacing what was there). The key is the
  // folded path of the entry; callers that hold only the entry use Put(entry).
  void Put(std::string_view key, const Entry& entry);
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
  // The same without building an Entry per call: for readers of the whole
  // base (a million entries), which ForEach would copy one by one.
  void ForEachView(const std::function<void(std::string_view key, const EntryView& entry)>& fn) const;
  // The number of entries that are files (not folders).
  size_t Files() const { return files_; }
  void Clear();
  void Reserve(size_t n);

  bool operator==(const Base& o) const;

  // Positions, for readers of many entries: every live entry has one
  // position below Slots(); positions stay fixed while the Base is not
  // changed (a dropped entry leaves a dead position behind).
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t Slots() const { return static_cast<uint32_t>(recs_.size()); }
  bool Live(uint32_t i) const;
  // The position of `key`, or kNone.
  uint32_t IndexOf(std::string_view key) const;
  std::string_view KeyAt(uint32_t i) const;
  EntryView ViewAt(uint32_t i) const;
  // HashKey of the key at position i, as stored.
  uint32_t HashAt(uint32_t i) const;
  // The hash IndexOf uses for a key; a reader that looks the same key up
  // in several tables may pass it on.
  static uint32_t HashKey(std::string_view key);

  // Bytes held (capacity), for the benchmark's figures.
  size_t MemoryBytes() const;

 private:
  // One entry: texts as (offset, length) in the arena, hashes as raw bytes
  // (or the offset and length of their text, see base.cc).
  struct Rec {
    uint32_t key_off, key_len;
    uint32_t path_off, path_len;
    uint32_t rid_off, rid_len;
    uint32_t rpid_off, rpid_len;
    uint32_t name_off, name_len;
    uint32_t hash;
    uint8_t flags;
    int64_t remote_size, remote_mtime_ms, local_size, local_mtime;
    uint64_t vol, idx;
    uint8_t sha[32];
    uint8_t synced[32];
  };
  class Arena;
  uint32_t find(std::string_view key, uint32_t hash) const;
  void indexInsert(uint32_t hash, uint32_t pos);
  void indexErase(uint32_t pos);
  void grow();
  void store(Rec& r, std::string_view key, const Entry& e);

  std::vector<Rec> recs_;
  std::unique_ptr<Arena> arena_;
  std::vector<uint64_t> slots_;  // hash << 32 | (position + 1); 0 is empty
  size_t live_ = 0;
  size_t files_ = 0;
};

}  // namespace pellix::state

#endif  // PELLIX_STATE_BASE_H_
