/*
 * Stores paths as a folder number plus a name in the arena, and finds them by folded key through a
 * hash index. Put splits off the name, interns the folder and its folded key, then either updates
 * the entry with that key or appends one. Find takes the same route without adding anything.
 * Folder, key and entry numbers are positions in vectors that only grow, so they stay valid for
 * the table's life.
 */
#include "plan/path_table.h"

#include <algorithm>
#include <cstring>

#include "pathx/path.h"

namespace pellix::plan::detail {
namespace {

// Spreads every input bit over the result, because the index picks slots by the low bits of the
// hash. Each step can be undone, so different inputs stay different.
uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t hashText(std::string_view s) { return mix64(std::hash<std::string_view>()(s)); }

}  // namespace

char* Arena::reserve(size_t n, uint32_t* off) {
  if (n > kBlock) n = kBlock;  // callers never store more; keeps offsets sound
  // A string never spans two blocks: if it does not fit, the rest of the block stays unused. used_
  // starts at kBlock, so the first byte stored opens the first block.
  if (used_ + n > kBlock) {
    // Not zero-filled: only bytes written by Append are ever read, and
    // clearing a whole block per snapshot costs more than the names do.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  *off = static_cast<uint32_t>(((blocks_.size() - 1) << kShift) | used_);
  // The offset holds the block number above bit 20 and the position below it: position 5 in the
  // third block is 2 * 1048576 + 5 = 2097157. Get splits it again.
  char* p = blocks_.back().get() + used_;
  used_ += static_cast<uint32_t>(n);
  return p;
}

uint32_t Arena::Append(std::string_view s) {
  uint32_t off;
  char* p = reserve(s.size(), &off);
  if (!s.empty()) std::memcpy(p, s.data(), std::min<size_t>(s.size(), kBlock));
  return off;
}

// Probes onward from the hash's own slot, wrapping at the end. The mask needs a power-of-two size,
// and the loop ends only because Insert keeps at least a quarter of the slots empty.
void HashIndex::place(uint64_t slot) {
  size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<uint32_t>(slot >> 32) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = slot;
      return;
    }
  }
}

void HashIndex::Reserve(size_t n) {
  // Sized to stay at most three quarters full: 13 entries exceed the 12 that 16 slots allow, so
  // they get 32.
  size_t want = 16;
  while (want * 3 / 4 < n) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(want, 0);
  // A new size means a new mask, so each slot is placed again. The stored hash suffices; no name
  // is read.
  for (uint64_t s : old) {
    if (s != 0) place(s);
  }
}

void HashIndex::Insert(uint32_t hash, uint32_t entry) {
  if ((count_ + 1) * 4 > slots_.size() * 3) Reserve(std::max<size_t>(count_ * 2, 16));
  // The entry number is stored plus one, so that a used slot is never 0, the mark of an empty one.
  place((static_cast<uint64_t>(hash) << 32) | (static_cast<uint64_t>(entry) + 1));
  ++count_;
}

uint32_t PathTable::keyOf(std::string_view dir_key) {
  auto it = key_by_text_.find(dir_key);
  if (it != key_by_text_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(keys_.size());
  keys_.push_back({std::string(dir_key), hashText(dir_key)});
  key_by_text_.emplace(std::string(dir_key), id);
  return id;
}

uint32_t PathTable::Dir(std::string_view dir_path) {
  auto it = dir_by_path_.find(dir_path);
  if (it != dir_by_path_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(dirs_.size());
  // "Docs" and "docs" become two folders with one key number, which lets lookups compare folders
  // by number.
  dirs_.push_back({std::string(dir_path), keyOf(pathx::Fold(dir_path))});
  dir_by_path_.emplace(std::string(dir_path), id);
  return id;
}

// Put and Find must both hash through here, or stored entries would not be found.
uint32_t PathTable::entryHash(uint64_t dir_key_hash, std::string_view fold) {
  return static_cast<uint32_t>(mix64(dir_key_hash ^ std::hash<std::string_view>()(fold)));
}

void PathTable::store(Entry& e, uint32_t dir, std::string_view name, std::string_view fold) {
  e.dir = dir;
  e.name_off = arena_.Append(name);
  // The top bit records that folding changes nothing, which spares later calls the folding;
  // readers must mask it off to get the length.
  e.name_len = static_cast<uint32_t>(name.size()) | (fold == name ? kFoldSame : 0);
}

bool PathTable::foldIs(const Entry& e, std::string_view fold) const {
  std::string_view name = arena_.Get(e.name_off, e.name_len & ~kFoldSame);
  if (e.name_len & kFoldSame) return name == fold;
  return pathx::FoldName(name) == fold;
}

void PathTable::appendFold(std::string& out, const Entry& e) const {
  std::string_view name = arena_.Get(e.name_off, e.name_len & ~kFoldSame);
  if (e.name_len & kFoldSame) {
    out += name;
  } else {
    out += pathx::FoldName(name);
  }
}

uint32_t PathTable::Put(uint32_t dir, std::string_view name, std::string_view fold, bool* added) {
  uint32_t key = dirs_[dir].key;
  uint32_t h = entryHash(keys_[key].hash, fold);
  uint32_t found = index_.Find(h, [&](uint32_t i) {
    const Entry& e = entries_[i];
    return dirs_[e.dir].key == key && foldIs(e, fold);
  });
  if (found != kNone) {
    Entry& e = entries_[found];
    // The latest spelling wins: after "Docs/A.txt", putting "docs/a.txt" returns the same position
    // but changes the path. The key and so the hash are equal, which is why the index needs no
    // update.
    if (e.dir != dir || NameAt(found) != name) store(e, dir, name, fold);
    *added = false;
    return found;
  }
  uint32_t pos = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back();
  store(entries_.back(), dir, name, fold);
  index_.Insert(h, pos);
  *added = true;
  return pos;
}

uint32_t PathTable::Put(std::string_view path, bool* added) {
  size_t slash = path.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return Put(Dir(parent), name, pathx::FoldName(name), added);
}

// The key must already be folded, as it is compared as given. A folder key never interned means
// that no entry can lie below it.
uint32_t PathTable::Find(std::string_view key) const {
  size_t slash = key.rfind('/');
  std::string_view dir_key = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
  std::string_view fold = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto it = key_by_text_.find(dir_key);
  if (it == key_by_text_.end()) return kNone;
  uint32_t kid = it->second;
  uint32_t h = entryHash(keys_[kid].hash, fold);
  return index_.Find(h, [&](uint32_t i) {
    const Entry& e = entries_[i];
    return dirs_[e.dir].key == kid && foldIs(e, fold);
  });
}

std::string PathTable::PathAt(uint32_t i) const {
  const Entry& e = entries_[i];
  const std::string& dir = dirs_[e.dir].path;
  std::string_view name = arena_.Get(e.name_off, e.name_len & ~kFoldSame);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.empty()) out += '/';
  out += name;
  return out;
}

std::string PathTable::KeyAt(uint32_t i) const {
  std::string out;
  KeyInto(i, out);
  return out;
}

void PathTable::KeyInto(uint32_t i, std::string& out) const {
  const Entry& e = entries_[i];
  const std::string& dir = keys_[dirs_[e.dir].key].text;
  out.clear();
  out.reserve(dir.size() + 1 + (e.name_len & ~kFoldSame));
  out += dir;
  if (!dir.empty()) out += '/';
  appendFold(out, e);
}

void PathTable::Reserve(size_t n) {
  entries_.reserve(n);
  index_.Reserve(n);
}

size_t PathTable::Bytes() const {
  size_t b = arena_.Bytes() + entries_.capacity() * sizeof(Entry) + index_.Bytes();
  for (const DirInfo& d : dirs_) b += sizeof(DirInfo) + d.path.capacity() + 48;
  for (const KeyInfo& k : keys_) b += sizeof(KeyInfo) + k.text.capacity() + 48;
  return b;
}

void BlockedSet::Add(std::string key) { keys_.emplace(std::move(key), 0); }

bool BlockedSet::Covers(std::string_view key) const {
  if (keys_.empty()) return false;
  if (keys_.find(key) != keys_.end()) return true;
  // Tries each parent in turn: for "a/b/c" first "a", then "a/b". Cutting only at slashes keeps a
  // blocked "a" from covering "ab".
  for (size_t i = key.find('/'); i != std::string_view::npos; i = key.find('/', i + 1)) {
    if (keys_.find(key.substr(0, i)) != keys_.end()) return true;
  }
  return false;
}

std::vector<std::string> BlockedSet::Keys() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& [k, v] : keys_) out.push_back(k);
  // The hash map has no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pellix::plan::detail
