/*
 * Keeps a table of entries as fixed-size records, a byte arena for their texts, and an
 * open-addressing index from key hash to record position. Put looks a key up with find, lets store
 * fill the record, and links a new position with indexInsert; Drop unlinks it with indexErase and
 * leaves the record dead. Reading runs the other way: IndexOf gives a position, ViewAt assembles a
 * view that borrows arena and record bytes, and ToEntry copies it. Records, arena, index and the
 * two counters must change together, since an offset means nothing without its own arena.
 */
#include "state/base.h"

#include <algorithm>
#include <cstring>

#include "pathx/path.h"
#include "state/store.h"

namespace pellix::state {

namespace {

constexpr uint8_t kDir = 1;
constexpr uint8_t kLive = 2;
// Hash forms: none (empty), raw (32 bytes), text (offset and length of the
// text in the arena, in the first 8 of the 32 bytes).
constexpr uint8_t kShaRaw = 4, kShaText = 8, kSyncedRaw = 16, kSyncedText = 32;
// The remote name is the last component of the path (its bytes are not
// stored again).
constexpr uint8_t kNameIsBase = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lower-case hex digits -> 32 bytes; false for any other text (upper-case
// digits included, so that the text comes back exactly as given).
bool rawOf(std::string_view hex, uint8_t* out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    // Both signs are checked before the shift; 'a' and 'f' give 10 << 4 | 15 = 175. A bad digit
    // leaves the bytes before it written, so out counts only after true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void hexInto(const uint8_t* raw, std::string& out) {
  static const char* digits = "0123456789abcdef";
  out.resize(64);
  for (size_t i = 0; i < 32; i++) {
    out[2 * i] = digits[raw[i] >> 4];
    out[2 * i + 1] = digits[raw[i] & 15];
  }
}

// store and ViewAt must share this rule, since a remote name equal to it is not stored:
// "Docs/A.txt" gives "A.txt", and a path without a slash gives itself.
std::string_view lastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Append-only byte storage in blocks that grow from 4 KiB to 1 MiB (a text
// longer than that gets a block of its own): appending never moves stored
// bytes, a small base costs little, and a text is one 32-bit reference
// (block number times 2^20 plus the offset in it) and a length. Replaced
// texts stay behind as garbage until Clear; a pass replaces few.
class Base::Arena {
 public:
  Arena() = default;
  // Blocks keep their numbers and offsets, so the references in copied records hold in the copy
  // too.
  Arena(const Arena& o) : sizes_(o.sizes_), used_(o.used_), total_(o.total_) {
    blocks_.reserve(o.blocks_.size());
    for (size_t i = 0; i < o.blocks_.size(); i++) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(sizes_[i]));
      std::memcpy(blocks_.back().get(), o.blocks_[i].get(), used_[i]);
    }
  }
  Arena& operator=(const Arena&) = delete;

  uint32_t Append(std::string_view s) {
    // Reference 0 is also that of the first stored text; only the length tells the two apart, so
    // Get tests it first.
    if (s.empty()) return 0;
    if (blocks_.empty() || used_.back() + s.size() > sizes_.back()) {
      // Each new block is as large as all earlier ones together, within the limits: 4096, 4096,
      // 8192, 16384 bytes and so on while texts are short.
      size_t size = std::clamp<size_t>(total_, 4096, kBlock);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(size, s.size())));
      sizes_.push_back(std::max(size, s.size()));
      used_.push_back(0);
      total_ += sizes_.back();
    }
    // Block 3 at offset 100 gives 3 * 1048576 + 100 = 3145828; Get splits it again by shift and
    // mask.
    uint32_t ref = static_cast<uint32_t>((blocks_.size() - 1) << kShift | used_.back());
    std::memcpy(blocks_.back().get() + used_.back(), s.data(), s.size());
    used_.back() += s.size();
    // A block larger than 1 MiB holds its one text only: a later offset in
    // it would not fit the reference.
    if (sizes_.back() > kBlock) used_.back() = sizes_.back();
    return ref;
  }
  std::string_view Get(uint32_t ref, uint32_t len) const {
    if (len == 0) return {};
    return std::string_view(blocks_[ref >> kShift].get() + (ref & (kBlock - 1)), len);
  }
  size_t Bytes() const { return total_; }

 private:
  static constexpr unsigned kShift = 20;
  static constexpr size_t kBlock = size_t{1} << kShift;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> sizes_;
  std::vector<size_t> used_;
  // Sum of the block sizes, unused tails included.
  size_t total_ = 0;
};

bool HashView::Is(std::string_view hex) const {
  if (raw) {
    uint8_t b[32];
    // Upper-case digits of the same value do not match, because rawOf refuses them.
    return rawOf(hex, b) && std::memcmp(b, raw, 32) == 0;
  }
  return text == hex;
}

std::string HashView::Text() const {
  std::string s;
  if (raw) {
    hexInto(raw, s);
  } else {
    s = text;
  }
  return s;
}

bool HashView::operator==(const HashView& o) const {
  if (raw && o.raw) return std::memcmp(raw, o.raw, 32) == 0;
  if (!raw && !o.raw) return text == o.text;
  // One side is raw and the other text, so both are compared as written out.
  return Text() == o.Text();
}

Entry EntryView::ToEntry() const {
  Entry e;
  e.path = path;
  e.is_dir = is_dir;
  e.remote_id = remote_id;
  e.remote_parent_id = remote_parent_id;
  e.remote_name = remote_name;
  e.remote_size = remote_size;
  e.remote_mtime_ms = remote_mtime_ms;
  e.remote_sha = remote_sha.Text();
  e.local_size = local_size;
  e.local_mtime_unix_nano = local_mtime_unix_nano;
  e.local_ident = local_ident;
  e.synced_sha = synced_sha.Text();
  return e;
}

Base::Base() : arena_(std::make_unique<Arena>()) {}
Base::~Base() = default;
Base::Base(const Base& o)
    : recs_(o.recs_),
      arena_(std::make_unique<Arena>(*o.arena_)),
      slots_(o.slots_),
      live_(o.live_),
      files_(o.files_) {}
Base& Base::operator=(const Base& o) {
  if (this != &o) {
    recs_ = o.recs_;
    arena_ = std::make_unique<Arena>(*o.arena_);
    slots_ = o.slots_;
    live_ = o.live_;
    files_ = o.files_;
  }
  return *this;
}
Base::Base(Base&& o) noexcept
    : recs_(std::move(o.recs_)),
      arena_(std::move(o.arena_)),
      slots_(std::move(o.slots_)),
      live_(o.live_),
      files_(o.files_) {
  // The source gets a new, empty arena because store and the readers dereference arena_ without a
  // null test; it can be filled again at once.
  o.arena_ = std::make_unique<Arena>();
  o.recs_.clear();
  o.slots_.clear();
  o.live_ = o.files_ = 0;
}
Base& Base::operator=(Base&& o) noexcept {
  if (this != &o) {
    recs_ = std::move(o.recs_);
    arena_ = std::move(o.arena_);
    slots_ = std::move(o.slots_);
    live_ = o.live_;
    files_ = o.files_;
    o.arena_ = std::make_unique<Arena>();
    o.recs_.clear();
    o.slots_.clear();
    o.live_ = o.files_ = 0;
  }
  return *this;
}

// The length goes into the start value because the tail is padded with zeros: "a" and "a" plus a
// zero byte would otherwise hash alike. A 20-byte key is two words and a 4-byte tail.
uint32_t Base::HashKey(std::string_view key) {
  // FNV-1a over 8-byte words, then a final mix: quick on ~60-byte keys.
  uint64_t h = 0xcbf29ce484222325ULL ^ key.size();
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  h = (h ^ tail) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

uint32_t Base::HashAt(uint32_t i) const { return recs_[i].hash; }

bool Base::Live(uint32_t i) const { return i < recs_.size() && (recs_[i].flags & kLive); }

// Needs i < Slots(). A dead position still gives its old key, so callers that walk positions test
// Live first.
std::string_view Base::KeyAt(uint32_t i) const {
  return arena_->Get(recs_[i].key_off, recs_[i].key_len);
}

EntryView Base::ViewAt(uint32_t i) const {
  const Rec& r = recs_[i];
  EntryView v;
  v.path = arena_->Get(r.path_off, r.path_len);
  v.is_dir = (r.flags & kDir) != 0;
  v.remote_id = arena_->Get(r.rid_off, r.rid_len);
  v.remote_parent_id = arena_->Get(r.rpid_off, r.rpid_len);
  v.remote_name = (r.flags & kNameIsBase) ? lastComponent(v.path) : arena_->Get(r.name_off, r.name_len);
  v.remote_size = r.remote_size;
  v.remote_mtime_ms = r.remote_mtime_ms;
  v.local_size = r.local_size;
  v.local_mtime_unix_nano = r.local_mtime;
  v.local_ident = fsx::FileID{r.vol, r.idx};
  // A raw hash points into the record itself, not the arena, so a Put that makes recs_ reallocate
  // leaves it dangling.
  auto hash = [this](uint8_t raw_flag, uint8_t text_flag, uint8_t flags, const uint8_t* bytes) {
    HashView h;
    if (flags & raw_flag) {
      h.raw = bytes;
    } else if (flags & text_flag) {
      uint32_t off, len;
      std::memcpy(&off, bytes, 4);
      std::memcpy(&len, bytes + 4, 4);
      h.text = arena_->Get(off, len);
    }
    return h;
  };
  v.remote_sha = hash(kShaRaw, kShaText, r.flags, r.sha);
  v.synced_sha = hash(kSyncedRaw, kSyncedText, r.flags, r.synced);
  return v;
}

// The probe ends because indexInsert keeps at least half of the slots empty. The full 32-bit hash
// is compared first, so key bytes are read only on a likely match.
uint32_t Base::find(std::string_view key, uint32_t hash) const {
  if (slots_.empty()) return kNone;
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) return kNone;
    if (static_cast<uint32_t>(s >> 32) == hash) {
      uint32_t pos = static_cast<uint32_t>(s) - 1;
      if (KeyAt(pos) == key) return pos;
    }
  }
}

uint32_t Base::IndexOf(std::string_view key) const { return find(key, HashKey(key)); }

// Sizes the table to a power of two with room for live_ + 1 entries at half load: with 8 live
// entries 18 slots are wanted, so 32 are made.
void Base::grow() {
  size_t want = 16;
  while (want < (live_ + 1) * 2) want <<= 1;
  if (want <= slots_.size()) return;
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(want, 0);
  size_t mask = want - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    // The hash in the slot's upper half is enough to place it again; neither records nor arena are
    // read.
    size_t i = static_cast<uint32_t>(s >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void Base::indexInsert(uint32_t hash, uint32_t pos) {
  if ((live_ + 1) * 2 > slots_.size()) grow();
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  // Position plus one keeps hash 0 at position 0 from looking like an empty slot.
  slots_[i] = (uint64_t{hash} << 32) | (uint64_t{pos} + 1);
}

// The position must be in the index, or the search for its slot would not end. The record's hash
// must still be intact, as it gives the start of that search.
void Base::indexErase(uint32_t pos) {
  // Linear probing: close the gap by moving later members of the run back.
  size_t mask = slots_.size() - 1;
  uint32_t hash = recs_[pos].hash;
  size_t i = hash & mask;
  while (slots_[i] != (uint64_t{hash} << 32 | (uint64_t{pos} + 1))) i = (i + 1) & mask;
  size_t gap = i;
  // With 16 slots, take homes 3, 3, 5 in slots 3, 4, 5 and erase slot 3: the entry in 4 moves to
  // 3, the one in 5 is at home and stays, and slot 4 is emptied. Just zeroing slot 3 would make
  // find stop before the entry in 4.
  for (size_t j = (gap + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    size_t home = static_cast<uint32_t>(slots_[j] >> 32) & mask;
    // Move j into the gap when its home is not within (gap, j].
    bool between = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
    if (!between) {
      slots_[gap] = slots_[j];
      gap = j;
    }
  }
  slots_[gap] = 0;
}

// Fills everything but r.hash, which the caller sets. Texts are appended even on a replacement, so
// the old ones stay in the arena.
void Base::store(Rec& r, std::string_view key, const Entry& e) {
  Arena& a = *arena_;
  r.key_off = a.Append(key);
  r.key_len = static_cast<uint32_t>(key.size());
  if (e.path == key) {
    r.path_off = r.key_off;
  } else {
    r.path_off = a.Append(e.path);
  }
  r.path_len = static_cast<uint32_t>(e.path.size());
  r.rid_off = a.Append(e.remote_id);
  r.rid_len = static_cast<uint32_t>(e.remote_id.size());
  r.rpid_off = a.Append(e.remote_parent_id);
  r.rpid_len = static_cast<uint32_t>(e.remote_parent_id.size());
  // A plain assignment, to shed the flags of a replaced entry; it must come before the name and
  // hash steps, which add theirs.
  r.flags = kLive | (e.is_dir ? kDir : 0);
  if (e.remote_name == lastComponent(e.path)) {
    r.flags |= kNameIsBase;
    r.name_off = r.name_len = 0;
  } else {
    r.name_off = a.Append(e.remote_name);
    r.name_len = static_cast<uint32_t>(e.remote_name.size());
  }
  r.remote_size = e.remote_size;
  r.remote_mtime_ms = e.remote_mtime_ms;
  r.local_size = e.local_size;
  r.local_mtime = e.local_mtime_unix_nano;
  r.vol = e.local_ident.volume;
  r.idx = e.local_ident.index;
  auto hash = [&a, &r](const std::string& text, uint8_t raw_flag, uint8_t text_flag, uint8_t* bytes) {
    std::memset(bytes, 0, 32);
    if (text.empty()) return;
    // A failed rawOf may leave some bytes behind; the reference overwrites the first 8, and a text
    // hash reads no others.
    if (rawOf(text, bytes)) {
      r.flags |= raw_flag;
      return;
    }
    uint32_t off = a.Append(text), len = static_cast<uint32_t>(text.size());
    std::memcpy(bytes, &off, 4);
    std::memcpy(bytes + 4, &len, 4);
    r.flags |= text_flag;
  };
  hash(e.remote_sha, kShaRaw, kShaText, r.sha);
  hash(e.synced_sha, kSyncedRaw, kSyncedText, r.synced);
}

std::optional<Entry> Base::Get(std::string_view key) const {
  uint32_t i = IndexOf(key);
  if (i == kNone) return std::nullopt;
  return ViewAt(i).ToEntry();
}

void Base::Put(std::string_view key, const Entry& entry) {
  uint32_t hash = HashKey(key);
  uint32_t i = find(key, hash);
  if (i != kNone) {
    // Same key, same hash: the index entry stays.
    if (!(recs_[i].flags & kDir)) files_--;
    // The old kind was counted out before store overwrites its flags, so a file replaced by a
    // folder lowers files_ by one.
    if (!entry.is_dir) files_++;
    store(recs_[i], key, entry);
    recs_[i].hash = hash;
    return;
  }
  // A new key takes a new position at the end; dead ones are not used again.
  recs_.emplace_back();
  Rec& r = recs_.back();
  store(r, key, entry);
  r.hash = hash;
  // Must run before live_++, since both the load test and grow count the new entry as live_ + 1.
  indexInsert(hash, static_cast<uint32_t>(recs_.size() - 1));
  live_++;
  if (!entry.is_dir) files_++;
}

void Base::Put(const Entry& entry) { Put(pathx::Fold(entry.path), entry); }

// The record and its texts keep their memory until Clear. files_ is adjusted before the flags are
// cleared, because kDir is read from them.
bool Base::Drop(std::string_view key) {
  uint32_t i = IndexOf(key);
  if (i == kNone) return false;
  indexErase(i);
  if (!(recs_[i].flags & kDir)) files_--;
  recs_[i].flags = 0;
  live_--;
  return true;
}

void Base::Apply(const std::vector<BaseChange>& changes) {
  for (const BaseChange& c : changes) {
    // A change with both remove and an entry removes.
    if (c.remove) {
      Drop(c.key);
    } else if (c.entry) {
      Put(c.key, *c.entry);
    }
  }
}

// Scans every position, however few keys match. The keys are copies, so the caller may drop them
// while walking the list.
std::vector<std::string> Base::KeysUnder(std::string_view key) const {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < Slots(); i++) {
    if (!Live(i)) continue;
    std::string_view k = KeyAt(i);
    // For "a", the key "a/x" has '/' at index 1 and matches, while "ab" has 'b' there and does
    // not.
    if (key.empty() || k == key ||
        (k.size() > key.size() && k.compare(0, key.size(), key) == 0 && k[key.size()] == '/')) {
      out.emplace_back(k);
    }
  }
  return out;
}

void Base::ForEachView(const std::function<void(std::string_view, const EntryView&)>& fn) const {
  for (uint32_t i = 0; i < Slots(); i++) {
    if (Live(i)) fn(KeyAt(i), ViewAt(i));
  }
}

void Base::ForEach(const std::function<void(std::string_view, const Entry&)>& fn) const {
  for (uint32_t i = 0; i < Slots(); i++) {
    if (!Live(i)) continue;
    const Entry e = ViewAt(i).ToEntry();
    fn(KeyAt(i), e);
  }
}

void Base::Clear() {
  recs_.clear();
  // With no slots find answers kNone at once, and the next Put makes a table of 16.
  slots_.clear();
  arena_ = std::make_unique<Arena>();
  live_ = 0;
  files_ = 0;
}

void Base::Reserve(size_t n) {
  recs_.reserve(n);
  size_t want = 16;
  while (want < n * 2) want <<= 1;
  if (want > slots_.size()) {
    size_t keep = live_;
    // Only the table size depends on this borrowed count; the real one must be back before
    // anything else reads live_.
    live_ = n;  // grow() sizes for live_ + 1
    grow();
    live_ = keep;
  }
}

// Keys are unique, so equal sizes and a match for each entry here mean equal sets; positions and
// dead records do not count.
bool Base::operator==(const Base& o) const {
  if (Size() != o.Size()) return false;
  for (uint32_t i = 0; i < Slots(); i++) {
    if (!Live(i)) continue;
    uint32_t j = o.IndexOf(KeyAt(i));
    if (j == kNone || !(ViewAt(i).ToEntry() == o.ViewAt(j).ToEntry())) return false;
  }
  return true;
}

size_t Base::MemoryBytes() const {
  return recs_.capacity() * sizeof(Rec) + arena_->Bytes() + slots_.capacity() * sizeof(uint64_t);
}

Base ToBase(BaseMap map) {
  Base b;
  // Reserving first spares the Puts below from rebuilding the index as it fills.
  b.Reserve(map.size());
  for (auto& [k, e] : map) b.Put(k, e);
  return b;
}

}  // namespace pellix::state
