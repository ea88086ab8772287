/*
 * Turns the server's flat item list into a snapshot whose nodes can be looked up by path key or by
 * id. RemoteBuilder first indexes the items by id and sets the trash folder aside, then groups
 * children by parent, walks down from the top storing acceptable items, and last sorts out what
 * the walk never reached. Each step reads state the earlier ones filled, so their order is fixed.
 * In the snapshot, table_ and data_ share one position per node, and strings live in the table's
 * arena as offset and length.
 */
#include "plan/remote.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "pathx/names.h"

namespace pellix::plan {
namespace {

// 2^50 bytes; a file of exactly this size still passes.
constexpr uint64_t kMaxPlausibleSize = uint64_t{1} << 50;

constexpr const char* kMsgTrashNested =
    "Pellix Files named a folder inside another folder as its \"Deleted files\" folder, which "
    "cannot be right, so nothing was left out of the file list.";
constexpr const char* kMsgUnusableName =
    "A folder on Pellix Files has an unusable name and was skipped.";
constexpr const char* kMsgImpossibleSize =
    "Pellix Files reported an impossible size for this file, so it was left alone.";
constexpr const char* kMsgOrphan =
    "This item is not inside any folder on Pellix Files and was skipped.";

// Folds a 64-bit hash to 32 bits, with the shifts and the multiply letting the high bits affect
// the low ones that are kept. Different ids can share a result, so findID also compares the stored
// id text.
uint32_t idHash(std::string_view id) {
  uint64_t x = std::hash<std::string_view>()(id);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// Value of a lower-case hex digit, or -1.
struct HexTable {
  int8_t v[256];
  constexpr HexTable() : v() {
    // Upper-case digits stay at -1 on purpose: binary form always turns back into lower-case text,
    // so an upper-case hash must be kept as text to come back unchanged.
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = static_cast<int8_t>(10 + i);
  }
};
constexpr HexTable kHex;

// 64 lower-case hex digits, as the client keeps server hashes, go in as 32
// bytes; anything else is kept as text so nothing is lost.
bool shaToBinary(std::string_view sha, uint8_t out[32]) {
  if (sha.size() != 64) return false;
  int bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    int hi = kHex.v[static_cast<uint8_t>(sha[2 * i])];
    int lo = kHex.v[static_cast<uint8_t>(sha[2 * i + 1])];
    // A -1 from either digit sets the sign bit and no later OR can clear it, so one check after
    // the loop covers all 64 characters. For "a7", hi is 10 and lo is 7, giving 10 * 16 + 7 = 167.
    // On failure out holds leftovers and must not be used as a hash.
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

std::string shaToText(const uint8_t in[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
  return out;
}

}  // namespace

// --- RemoteSnapshot ------------------------------------------------------------

uint32_t RemoteSnapshot::findID(std::string_view id) const {
  // Returns a node's position, or kNone. The hash only picks candidates; the comparison with the
  // id now in data_ decides.
  return by_id_.Find(idHash(id), [&](uint32_t i) {
    return table_.arena().Get(data_[i].id_off, data_[i].id_len) == id;
  });
}

void RemoteSnapshot::put(uint32_t dir, std::string_view name, std::string_view fold,
                         const Fields& n, bool new_id) {
  bool added = false;
  // Put yields the position of the node with this key, existing or new. A new position equals
  // data_.size(), which is why push_back below keeps both containers in step.
  uint32_t i = table_.Put(dir, name, fold, &added);
  detail::Arena& arena = table_.arena();
  Data d{};
  d.size = n.size;
  d.mtime_ms = n.mtime_ms;
  d.created = n.created;
  d.flags = n.is_dir ? kDir : 0;
  if (!n.sha.empty()) {
    if (shaToBinary(n.sha, d.sha)) {
      d.flags |= kSha;
    } else {
      uint32_t off = arena.Append(n.sha);
      uint32_t len = static_cast<uint32_t>(n.sha.size());
      // The text's place goes into the first 8 bytes of the hash field, copied bytewise because a
      // byte array need not be aligned for uint32_t. kShaText tells readers to ignore the other
      // bytes.
      std::memcpy(d.sha, &off, 4);
      std::memcpy(d.sha + 4, &len, 4);
      d.flags |= kShaText;
    }
  }
  d.id_off = arena.Append(n.id);
  d.id_len = static_cast<uint32_t>(n.id.size());
  // Folder numbers may arrive with gaps, so the skipped entries are filled with the unset mark.
  if (dir_parent_.size() <= dir) dir_parent_.resize(dir + 1, Span{0, UINT32_MAX});
  Span& shared = dir_parent_[dir];
  if (shared.len == UINT32_MAX) {
    shared = Span{arena.Append(n.parent_id), static_cast<uint32_t>(n.parent_id.size())};
  }
  // If the first node in a folder has parent id "p1", "p1" becomes the shared value; a later node
  // there with "p2" gets kOwnParent and its own entry. The flag and the own_parent_ entry must
  // agree, since readers fetch the entry with at(), which throws when it is absent.
  if (arena.Get(shared.off, shared.len) != n.parent_id) {
    d.flags |= kOwnParent;
    own_parent_[i] = Span{arena.Append(n.parent_id), static_cast<uint32_t>(n.parent_id.size())};
  } else if (!added) {
    // A replaced node may have had its own parent id; now that it matches the shared one, the old
    // entry has to go.
    own_parent_.erase(i);
  }
  // Data is written before the id check below, because findID reads ids from data_. A replacement
  // that keeps its id is thus found and not indexed twice.
  if (added) {
    data_.push_back(d);
  } else {
    data_[i] = d;
  }
  // The first node stored under an id keeps it; a node whose id was replaced
  // stops answering for the old id because lookups compare the stored id.
  if (new_id || findID(n.id) == detail::HashIndex::kNone) by_id_.Insert(idHash(n.id), i);
}

void RemoteSnapshot::Add(const RemoteNode& node) {
  // The stored name comes from the last part of the path; node.name is not consulted. Ids may
  // repeat here, so put is told to check.
  pathx::ParentBase pb = pathx::Split(node.path);
  Fields f{node.is_dir, node.id, node.parent_id, node.sha, node.size, node.mtime_ms, node.created};
  put(table_.Dir(pb.parent), pb.base, pathx::FoldName(pb.base), f, false);
}

void RemoteSnapshot::Block(std::string_view p) { blocked_.Add(pathx::Fold(p)); }

// Builds an owned copy of the node. The position is not checked, so i must be below Size().
RemoteNode RemoteSnapshot::NodeAt(size_t i) const {
  const Data& d = data_[i];
  const detail::Arena& arena = table_.arena();
  RemoteNode n;
  n.path = table_.PathAt(static_cast<uint32_t>(i));
  n.is_dir = (d.flags & kDir) != 0;
  n.id = std::string(arena.Get(d.id_off, d.id_len));
  Span pid = (d.flags & kOwnParent) ? own_parent_.at(static_cast<uint32_t>(i))
                                     : dir_parent_[table_.DirOf(static_cast<uint32_t>(i))];
  n.parent_id = std::string(arena.Get(pid.off, pid.len));
  n.name = std::string(table_.NameAt(static_cast<uint32_t>(i)));
  n.size = d.size;
  n.mtime_ms = d.mtime_ms;
  if (d.flags & kSha) {
    n.sha = shaToText(d.sha);
  } else if (d.flags & kShaText) {
    uint32_t off, len;
    std::memcpy(&off, d.sha, 4);
    std::memcpy(&len, d.sha + 4, 4);
    n.sha = std::string(arena.Get(off, len));
  }
  n.created = d.created;
  return n;
}

// Compares without allocating. With binary storage the match is exact lower-case text, so "A7"
// does not match a byte stored from "a7"; a node without a hash matches only an empty string.
bool RemoteNodeView::ShaIs(std::string_view sha) const {
  if (sha_bytes) {
    // The stored text was these bytes in lower-case hex (one text per value).
    static constexpr char kDigits[] = "0123456789abcdef";
    if (sha.size() != 64) return false;
    char text[64];
    for (size_t i = 0; i < 32; ++i) {
      text[2 * i] = kDigits[sha_bytes[i] >> 4];
      text[2 * i + 1] = kDigits[sha_bytes[i] & 15];
    }
    return std::memcmp(text, sha.data(), 64) == 0;
  }
  return sha == sha_text;
}

RemoteNodeView RemoteSnapshot::ViewAt(size_t i) const {
  const Data& d = data_[i];
  const detail::Arena& arena = table_.arena();
  const uint32_t at = static_cast<uint32_t>(i);
  RemoteNodeView v;
  v.path = table_.PartsAt(at);
  v.is_dir = (d.flags & kDir) != 0;
  v.id = arena.Get(d.id_off, d.id_len);
  Span pid = (d.flags & kOwnParent) ? own_parent_.at(at) : dir_parent_[table_.DirOf(at)];
  v.parent_id = arena.Get(pid.off, pid.len);
  v.name = v.path.name;
  v.size = d.size;
  v.mtime_ms = d.mtime_ms;
  v.created = d.created;
  if (d.flags & kSha) {
    // Points into data_ itself, so a reallocation of that vector would leave it dangling.
    v.sha_bytes = d.sha;
  } else if (d.flags & kShaText) {
    uint32_t off, len;
    std::memcpy(&off, d.sha, 4);
    std::memcpy(&len, d.sha + 4, 4);
    v.sha_text = arena.Get(off, len);
  }
  return v;
}

size_t RemoteSnapshot::IndexOfID(std::string_view id) const {
  uint32_t i = findID(id);
  // The index's 32-bit "none" has to be translated, or callers would take it for a position.
  return i == detail::HashIndex::kNone ? kNoIndex : i;
}

// Expects a key that is already folded; Get does the folding for a plain Path.
std::optional<RemoteNode> RemoteSnapshot::Find(std::string_view key) const {
  uint32_t i = table_.Find(key);
  if (i == detail::PathTable::kNone) return std::nullopt;
  return NodeAt(i);
}

std::optional<RemoteNode> RemoteSnapshot::Get(std::string_view p) const {
  return Find(pathx::Fold(p));
}

std::optional<RemoteNode> RemoteSnapshot::FindByID(std::string_view id) const {
  uint32_t i = findID(id);
  if (i == detail::HashIndex::kNone) return std::nullopt;
  return NodeAt(i);
}

std::vector<std::string> RemoteSnapshot::Keys() const {
  std::vector<std::string> out;
  out.reserve(Size());
  for (size_t i = 0; i < Size(); ++i) out.push_back(KeyAt(i));
  return out;
}

size_t RemoteSnapshot::MemoryBytes() const {
  // An estimate: each own_parent_ entry is charged a flat 32 bytes, and blocked and refused paths,
  // problems and renames are not counted.
  return table_.Bytes() + data_.capacity() * sizeof(Data) + by_id_.Bytes() +
         dir_parent_.capacity() * sizeof(Span) + own_parent_.size() * 32;
}

// --- BuildRemote -----------------------------------------------------------------

std::string dedupeAgainst(std::string_view name, const std::unordered_set<std::string>& taken) {
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = pathx::DedupName(name, n);
    // taken must hold folded names, since the candidate is folded before the lookup. If the names
    // numbered 2 and 3 are taken, the one numbered 4 is returned.
    if (taken.count(pathx::FoldName(candidate)) == 0) return candidate;
  }
  return pathx::DedupName(name, 10000);
}

std::string RemoteSnapshot::RefusedPath(std::string_view id) const {
  auto it = refused_.find(std::string(id));
  return it == refused_.end() ? std::string() : it->second;
}

void RemoteSnapshot::Refuse(std::string_view id, std::string_view path) {
  // emplace leaves an existing entry alone, so the first path recorded for an id stays.
  refused_.emplace(std::string(id), std::string(path));
}

// Good for one Run, which moves the snapshot out. It holds references to the tree and views of its
// ids, so the tree must outlive it and stay unchanged.
class RemoteBuilder {
 public:
  RemoteBuilder(const api::Tree& tree, pathx::OS os) : tree_(tree), items_(tree.items), os_(os) {}

  RemoteSnapshot Run() {
    snap_.fingerprint = tree_.fingerprint;
    snap_.workspace_id = tree_.workspace_id;
    snap_.table_.Reserve(items_.size());
    snap_.data_.reserve(items_.size());
    snap_.by_id_.Reserve(items_.size());

    std::string trash = tree_.trash_id;
    index();
    if (!trash.empty()) {
      auto it = by_id_.find(trash);
      // A trash folder with a parent is rejected: the id is cleared, and the folder and its
      // contents are then treated like other items.
      if (it != by_id_.end() && !items_[it->second].parent_id.empty()) {
        snap_.problems.push_back(Problem{"", ProblemKind::kServer, kMsgTrashNested, true});
        trash.clear();
      } else if (it != by_id_.end()) {
        // The trash folder itself is not part of the tree, and nothing in
        // it is synced or reported.
        trash_index_ = it->second;
        // Done before link, so the folder joins no child list and orphans passes over it.
        // trash_index_ still remembers it, as placeOf needs its id after the erase.
        indexed_[it->second] = false;
        by_id_.erase(it);
      }
    }
    snap_.trash_id = trash;
    link(trash);
    walk();
    orphans();
    sortProblems(snap_.problems);
    // Gives the renames a fixed order by path, then id, independent of the order in which folders
    // were walked.
    std::stable_sort(snap_.dedupe.begin(), snap_.dedupe.end(),
                     [](const DedupeRename& a, const DedupeRename& b) {
                       if (a.path != b.path) return a.path < b.path;
                       return a.id < b.id;
                     });
    return std::move(snap_);
  }

 private:
  static constexpr uint32_t kTop = UINT32_MAX;

  // Item position by id; the first item with an id counts.
  void index() {
    by_id_.reserve(items_.size());
    indexed_.assign(items_.size(), false);
    for (uint32_t i = 0; i < items_.size(); ++i) {
      const api::Item& it = items_[i];
      // Items with an empty or repeated id stay unindexed, so they are neither placed nor reported
      // later.
      if (it.id.empty()) continue;
      if (by_id_.emplace(it.id, i).second) indexed_[i] = true;
    }
  }

  // Child lists as one flat array grouped by parent (counting sort): a
  // million items need no million small vectors.
  void link(const std::string& trash) {
    const uint32_t n = static_cast<uint32_t>(items_.size());
    std::vector<uint32_t> parent(n, UINT32_MAX - 1);  // UINT32_MAX - 1: not linked
    for (uint32_t i = 0; i < n; ++i) {
      if (!indexed_[i]) continue;
      const std::string& pid = items_[i].parent_id;
      if (pid.empty()) {
        parent[i] = kTop;
      } else if (!trash.empty() && pid == trash) {
        continue;
      } else if (auto it = by_id_.find(pid); it != by_id_.end()) {
        // The parent is not checked to be a folder. The walk enters only folders, so children of a
        // file stay unvisited and are left to orphans.
        parent[i] = it->second;
      }
    }
    // Group n is the top level; group p < n holds the children of item p.
    start_.assign(static_cast<size_t>(n) + 2, 0);
    // Counts go one slot past their group, so that the running sum turns start_[g] into the
    // group's beginning and start_[g + 1] into its end. With item 0 at the top and items 1 and 2
    // inside it, n is 3, the counts 0,2,0,0,1 become 0,2,2,2,3, and children_ ends up as 1,2,0.
    for (uint32_t i = 0; i < n; ++i) {
      if (parent[i] == kTop) {
        ++start_[n + 1];
      } else if (parent[i] < n) {
        ++start_[parent[i] + 1];
      }
    }
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    children_.resize(start_.back());
    // A moving write position per group, copied so that start_ keeps the beginnings.
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
      if (parent[i] == kTop) {
        children_[fill[n]++] = i;
      } else if (parent[i] < n) {
        children_[fill[parent[i]]++] = i;
      }
    }
    // Siblings go oldest first, ties by id. The walk lets the first holder of a name keep it, so
    // this order decides which of two clashing items is renamed, whatever order the server listed
    // them in.
    for (size_t g = 0; g + 1 < start_.size(); ++g) {
      if (start_[g + 1] - start_[g] < 2) continue;
      std::stable_sort(children_.begin() + start_[g], children_.begin() + start_[g + 1],
                       [&](uint32_t a, uint32_t b) {
                         if (items_[a].created != items_[b].created) {
                           return items_[a].created < items_[b].created;
                         }
                         return items_[a].id < items_[b].id;
                       });
    }
  }

  struct Pending {
    uint32_t group;  // item position, or items_.size() for the top
    std::string path;
  };

  void walk() {
    const uint32_t n = static_cast<uint32_t>(items_.size());
    visited_.assign(n, false);
    std::vector<Pending> stack;
    stack.push_back({n, ""});
    std::unordered_set<std::string> siblings;
    // An explicit stack keeps deep trees from using up the call stack. A folder is stored before
    // it is pushed, so parents precede their contents in the snapshot.
    while (!stack.empty()) {
      Pending f = std::move(stack.back());
      stack.pop_back();
      uint32_t begin = start_[f.group], end = start_[f.group + 1];
      if (begin == end) continue;
      uint32_t dir = snap_.table_.Dir(f.path);
      siblings.clear();
      siblings.reserve(end - begin);
      for (uint32_t c = begin; c < end; ++c) {
        uint32_t i = children_[c];
        if (visited_[i]) continue;
        // Set before any check can turn the item away, so orphans handles only items the walk
        // never reached.
        visited_[i] = true;
        const api::Item& it = items_[i];
        std::string name = pathx::NFC(it.name);
        // A separator inside a name would read as an extra folder level in the path.
        if (name.empty() || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos) {
          snap_.problems.push_back(Problem{pathx::Join(f.path, "?"), ProblemKind::kName,
                                           kMsgUnusableName, false});
          // Still on the server under a name no computer can use.
          snap_.Refuse(it.id, pathx::Join(f.path, "?"));
          continue;
        }
        // Comes before the name is entered in siblings, so an ignored item cannot force a rename.
        if (pathx::IsIgnored(name)) continue;
        std::string path = f.path.empty() ? name : f.path + "/" + name;
        std::string fold = pathx::FoldName(name);
        if (siblings.count(fold) != 0) {
          std::string new_name = dedupeAgainst(name, siblings);
          // The new name is reserved too: a third clashing item gets another number, and a later
          // sibling that already bears this name is itself renamed.
          siblings.insert(pathx::FoldName(new_name));
          // Still on the server, and held here once renamed.
          snap_.Refuse(it.id, path);
          snap_.dedupe.push_back(DedupeRename{it.id, std::move(path), std::move(new_name)});
          continue;
        }
        // Reserved even if the item is refused below, so a later sibling with the same key cannot
        // be stored under a path that was just blocked.
        siblings.insert(fold);
        // The cast makes negative sizes huge: -1 becomes 2^64 - 1 and is refused as well. Folder
        // sizes are not checked.
        if (!it.IsDir() && static_cast<uint64_t>(it.size) > kMaxPlausibleSize) {
          snap_.problems.push_back(
              Problem{path, ProblemKind::kServer, kMsgImpossibleSize, true});
          snap_.Block(path);
          snap_.Refuse(it.id, path);
          continue;
        }
        pathx::NameCheck check = pathx::ValidForOS(name, os_);
        if (!check.ok) {
          snap_.problems.push_back(Problem{path, ProblemKind::kName,
                                           "Not synced to this computer: " + check.reason + ".",
                                           false});
          snap_.Block(path);
          snap_.Refuse(it.id, path);
          continue;
        }
        // Ids are unique here: only the first item of an id is indexed, and
        // each indexed item is visited once.
        snap_.put(dir, name, fold,
                  RemoteSnapshot::Fields{it.IsDir(), it.id, it.parent_id, it.sha256, it.size,
                                         it.mtime_ms, it.created},
                  true);
        // Only accepted folders are entered; whatever lies below a refused or clashing one stays
        // unvisited for orphans. This is the last use of path, so it can be moved.
        if (it.IsDir()) stack.push_back({i, std::move(path)});
      }
    }
  }

  // Where an item the walk did not visit hangs: inside the trash (at any
  // depth), inside a folder refused here, inside another folder the walk
  // did not enter, or under no known folder at all.
  enum class Place : uint8_t { kUnknown, kTrash, kRefused, kSkipped, kNowhere };

  // Results are kept in memo for the whole chain, so later calls stop at the first settled item
  // and no item is climbed through twice.
  Place placeOf(uint32_t i, std::vector<Place>& memo, std::string* refused_path) {
    // Climb to the first item whose place is settled, then settle the chain.
    std::vector<uint32_t> chain;
    Place found = Place::kNowhere;
    std::string path;
    for (uint32_t at = i;;) {
      if (memo[at] != Place::kUnknown) {
        found = memo[at];
        if (found == Place::kRefused) path = refused_at_[at];
        break;
      }
      if (visited_[at]) {
        // A folder the walk reached but did not enter.
        const api::Item& it = items_[at];
        if (snap_.Refused(it.id)) {
          found = Place::kRefused;
          path = snap_.RefusedPath(it.id);
        } else {
          found = Place::kSkipped;
        }
        break;
      }
      chain.push_back(at);
      // If A's parent is B and B's is A, a climb from A marks both, meets A again and stops with
      // kNowhere for both. The loop after the climb replaces this provisional mark with the real
      // result.
      memo[at] = Place::kNowhere;  // a cycle ends here
      const std::string& pid = items_[at].parent_id;
      if (pid.empty()) break;  // at the top but never visited: unreachable
      // Must precede the lookup below: the trash folder was erased from by_id_, so its contents
      // would otherwise seem to have an unknown parent.
      if (trash_index_ != kNoItem && pid == items_[trash_index_].id) {
        found = Place::kTrash;
        break;
      }
      auto p = by_id_.find(pid);
      if (p == by_id_.end()) break;
      at = p->second;
    }
    for (uint32_t c : chain) {
      memo[c] = found;
      if (found == Place::kRefused) refused_at_[c] = path;
    }
    *refused_path = std::move(path);
    return found;
  }

  void orphans() {
    std::vector<Place> memo(items_.size(), Place::kUnknown);
    for (uint32_t i = 0; i < items_.size(); ++i) {
      // Relies on the walk being finished, since visited_ and the refused ids settle each place.
      if (!indexed_[i] || visited_[i]) continue;
      std::string refused_path;
      Place place = placeOf(i, memo, &refused_path);
      // Deleted items are not synced on purpose: they are not orphans.
      if (place == Place::kTrash) continue;
      // Still on the server, inside a folder this computer cannot hold (its
      // own problem says why) or holds only once it is renamed.
      if (place == Place::kRefused) {
        snap_.Refuse(items_[i].id, refused_path);
        continue;
      }
      // There is no path to give for such an item, so the problem carries just its name.
      snap_.problems.push_back(
          Problem{pathx::NFC(items_[i].name), ProblemKind::kServer, kMsgOrphan, false});
    }
  }

  const api::Tree& tree_;
  const std::vector<api::Item>& items_;
  pathx::OS os_;
  RemoteSnapshot snap_;
  // Keys are views of the ids in items_, not copies.
  std::unordered_map<std::string_view, uint32_t> by_id_;
  std::vector<bool> indexed_;
  std::vector<bool> visited_;
  // Holds n + 2 entries for n + 1 groups; group g is children_[start_[g]] up to, not including,
  // children_[start_[g + 1]].
  std::vector<uint32_t> start_;
  std::vector<uint32_t> children_;
  static constexpr uint32_t kNoItem = UINT32_MAX;
  uint32_t trash_index_ = kNoItem;
  std::unordered_map<uint32_t, std::string> refused_at_;  // item -> refused folder's Path
};

RemoteSnapshot BuildRemote(const api::Tree& tree, pathx::OS os) {
  return RemoteBuilder(tree, os).Run();
}

}  // namespace pellix::plan
