// Compact storage behind the local and remote snapshots.
//
// A snapshot of a million paths kept as hash maps of structs with owned
// path and key strings costs several hundred bytes per path. PathTable keeps
// each path as (folder, name): folder paths and folder keys are interned
// once, names and their folded forms go into one chunked byte arena, and a
// single open-addressing index maps a path key to the entry's position.
// Entries stay in insertion order, so iteration is deterministic.
//
// Not safe for concurrent writers; any number of readers may share a table
// that nobody changes any more.
#ifndef PELLIX_PLAN_PATH_TABLE_H_
#define PELLIX_PLAN_PATH_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellix::plan::detail {

// Heterogeneous lookup for maps keyed by std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using StringIdMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// A stored Path as its folder part and its name, without building it. The
// views point into the table and stay valid while it is not changed.
struct PathParts {
  std::string_view dir;  // empty at the top
  std::string_view name;
  // Whether the Path is p ("dir/name", or name at the top).
  bool Is(std::string_view p) const {
    if (dir.empty()) return p == name;
    return p.size() == dir.size() + 1 + name.size() && p[dir.size()] == '/' &&
           p.compare(0, dir.size(), dir) == 0 && p.compare(dir.size() + 1, name.size(), name) == 0;
  }
};

// Append-only byte storage in 1 MiB blocks: appending never moves stored
// bytes (no doubling copies), and a reference is one 32-bit offset.
class Arena {
 public:
  // Stores s (at most kBlock bytes) and returns its offset.
  uint32_t Append(std::string_view s);
  std::string_view Get(uint32_t off, uint32_t len) const {
    return std::string_view(blocks_[off >> kShift].get() + (off & (kBlock - 1)), len);
  }
  size_t Bytes() const { return blocks_.size() * kBlock; }

 private:
  static constexpr uint32_t kShift = 20;
  static constexpr uint32_t kBlock = 1u << kShift;
  char* reserve(size_t n, uint32_t* off);
  std::vector<std::unique_ptr<char[]>> blocks_;
  uint32_t used_ = kBlock;  // bytes used in the last block
};

// Open-addressing index of entry numbers by a 32-bit hash; the owner decides
// equality. Each slot is 8 bytes (hash and entry number + 1).
class HashIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The entry with this hash for which eq(entry) is true, or kNone.
  template <class Eq>
  uint32_t Find(uint32_t hash, Eq eq) const {
    if (slots_.empty()) return kNone;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if (static_cast<uint32_t>(s >> 32) == hash && eq(static_cast<uint32_t>(s) - 1)) {
        return static_cast<uint32_t>(s) - 1;
      }
    }
  }
  // Adds entry with hash (the caller has checked that it is not there).
  void Insert(uint32_t hash, uint32_t entry);
  // Asks for the hash's first slot to be brought into the cache: a batch of
  // lookups that prefetches before it probes waits for memory once, not
  // once per key.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void Reserve(size_t n);
  size_t Bytes() const { return slots_.size() * sizeof(uint64_t); }

 private:
  void place(uint64_t slot);
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

class PathTable {
 public:
  static constexpr uint32_t kNone = HashIndex::kNone;

  // The folder number of a Path, interned on first use.
  uint32_t Dir(std::string_view dir_path);
  // Puts the entry for a name (NFC) inside a folder; fold is FoldName(name).
  // An entry with the same key is given this path and keeps its position.
  // Returns the position; *added tells whether it is new.
  uint32_t Put(uint32_t dir, std::string_view name, std::string_view fold, bool* added);
  // Put for a whole Path.
  uint32_t Put(std::string_view path, bool* added);
  // The position of the entry with this path key, or kNone.
  uint32_t Find(std::string_view key) const;

  size_t Size() const { return entries_.size(); }
  std::string PathAt(uint32_t i) const;
  std::string KeyAt(uint32_t i) const;
  // KeyAt into out (its contents replaced), which keeps its capacity from
  // call to call: the planner reads every key without a new string each.
  void KeyInto(uint32_t i, std::string& out) const;
  PathParts PartsAt(uint32_t i) const {
    return PathParts{dirs_[entries_[i].dir].path, NameAt(i)};
  }
  std::string_view NameAt(uint32_t i) const {
    const Entry& e = entries_[i];
    return arena_.Get(e.name_off, e.name_len & ~kFoldSame);
  }
  uint32_t DirOf(uint32_t i) const { return entries_[i].dir; }
  const std::string& DirKey(uint32_t dir) const { return keys_[dirs_[dir].key].text; }

  void Reserve(size_t n);
  // Bytes held (capacity), for the benchmark's figures.
  size_t Bytes() const;

  // Arena for the owner's own strings (ids, parent ids).
  Arena& arena() { return arena_; }
  const Arena& arena() const { return arena_; }

 private:
  // The folded name is not stored: it is computed again where needed (on a
  // hash match, and for KeyAt), which costs less than keeping a second copy
  // of most names.
  struct Entry {
    uint32_t dir;
    uint32_t name_off;
    uint32_t name_len;  // top bit: the name is its own folded form
  };
  static constexpr uint32_t kFoldSame = 1u << 31;
  struct DirInfo {
    std::string path;
    uint32_t key;
  };
  struct KeyInfo {
    std::string text;
    uint64_t hash;
  };
  // Whether the entry's folded name is fold.
  bool foldIs(const Entry& e, std::string_view fold) const;
  void appendFold(std::string& out, const Entry& e) const;
  uint32_t keyOf(std::string_view dir_key);
  static uint32_t entryHash(uint64_t dir_key_hash, std::string_view fold);
  void store(Entry& e, uint32_t dir, std::string_view name, std::string_view fold);

  Arena arena_;
  std::vector<Entry> entries_;
  HashIndex index_;
  std::vector<DirInfo> dirs_;
  StringIdMap dir_by_path_;
  std::vector<KeyInfo> keys_;
  StringIdMap key_by_text_;
};

// Set of blocked path keys: a key is blocked when it is in the set or lies
// below a key in it.
class BlockedSet {
 public:
  void Add(std::string key);
  bool Covers(std::string_view key) const;
  // The keys, sorted.
  std::vector<std::string> Keys() const;
  bool Empty() const { return keys_.empty(); }

 private:
  std::unordered_map<std::string, char, StringHash, std::equal_to<>> keys_;
};

}  // namespace pellix::plan::detail

#endif  // PELLIX_PLAN_PATH_TABLE_H_
