// The planner's run order, its keys and the comparison of a key present on
// one or both sides. Moves are in plan_moves.cc, deletions in
// plan_deletes.cc.
#include "plan/plan.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plan/plan_run.h"
#include "pathx/names.h"

namespace pellix::plan {

int64_t Op::Bytes() const {
  switch (kind) {
    case OpKind::kUpload:
      return size;
    case OpKind::kDownload:
      return remote_size;
    case OpKind::kConflict:
      return std::max(size, remote_size);
    default:
      return 0;
  }
}

bool Op::operator==(const Op& o) const {
  return kind == o.kind && path == o.path && from == o.from && is_dir == o.is_dir && id == o.id &&
         name == o.name && replace_id == o.replace_id && ids == o.ids && paths == o.paths &&
         size == o.size && mtime_nano == o.mtime_nano && ident.volume == o.ident.volume &&
         ident.index == o.ident.index && remote_size == o.remote_size &&
         remote_mtime_ms == o.remote_mtime_ms && remote_sha == o.remote_sha && base == o.base &&
         reason == o.reason && phase == o.phase;
}

bool Plan::Work() const {
  return std::any_of(ops.begin(), ops.end(), [](const Op& op) { return !ChangesNothing(op.kind); });
}

PlanCounts Plan::Counts() const {
  PlanCounts c;
  for (const Op& op : ops) {
    switch (op.kind) {
      case OpKind::kUpload:
        c.uploads++;
        c.upload_bytes += op.size;
        break;
      case OpKind::kDownload:
        c.downloads++;
        c.download_bytes += op.remote_size;
        break;
      case OpKind::kConflict:
        c.uploads++;
        c.downloads++;
        break;
      case OpKind::kRemoteDelete:
      case OpKind::kLocalTrash:
        c.removals++;
        break;
      case OpKind::kAdopt:
      case OpKind::kForget:
        break;
      default:
        c.other++;
        break;
    }
  }
  return c;
}

bool Plan::Empty() const {
  return ops.empty() && held_remote_deletes.empty() && held_local_trash.empty();
}

Plan MakePlan(const LocalSnapshot& local, const RemoteSnapshot& remote, const state::Base& base,
              const PlanOptions& opts) {
  detail::PlanRun run(local, remote, base, opts);
  Plan plan = run.run();
  plan.local_names = local.Names();
  return plan;
}

namespace detail {

bool LocalChanged(const LocalNode& l, const state::EntryView& b) {
  if (l.is_dir) return false;
  if (l.size != b.local_size || l.mtime_nano != b.local_mtime_unix_nano) return true;
  // Same size and time but another file: replaced by a copy, say.
  return l.ident.Valid() && b.local_ident.Valid() && !l.ident.Equal(b.local_ident);
}

bool RemoteChanged(const RemoteNode& r, const state::EntryView& b) {
  if (r.is_dir) return false;
  if (b.remote_id.empty() || r.id != b.remote_id || r.size != b.remote_size) return true;
  // An edit on another device that kept the size keeps the id too; only
  // the content hash tells it apart. Without both hashes size is all there
  // is to go by.
  return !r.sha.empty() && !b.remote_sha.Empty() && !b.remote_sha.Is(r.sha);
}

namespace {

state::Entry dirEntry(const RemoteNode& r) {
  state::Entry e;
  e.path = r.path;
  e.is_dir = true;
  e.remote_id = r.id;
  e.remote_parent_id = r.parent_id;
  e.remote_name = r.name;
  return e;
}

uint16_t slashes(std::string_view k) {
  return static_cast<uint16_t>(std::count(k.begin(), k.end(), '/'));
}

}  // namespace

PlanRun::PlanRun(const LocalSnapshot& local, const RemoteSnapshot& remote,
                 const state::Base& base, const PlanOptions& opts)
    : local_(local), remote_(remote), base_(base), opts_(opts) {
  for (const std::string& k : opts.excluded) {
    if (!k.empty()) excluded_.insert(k);
  }
}

namespace {

// Byte order of keys. The first sixteen bytes, read big-endian, settle most
// comparisons without reaching into the keys' scattered storage (eight are
// often one shared folder prefix).
struct Sortable {
  uint64_t head;
  uint64_t next;
  uint32_t index;
};

uint64_t word(std::string_view k, size_t from) {
  uint64_t w = 0;
  for (size_t b = from; b < from + 8; b++) {
    w = (w << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0);
  }
  return w;
}

}  // namespace

// Sorts the given key numbers into byte order.
template <class Keys>
static void sortBytes(const Keys& keys, std::vector<uint32_t>& ids) {
  std::vector<Sortable> order(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    std::string_view k = keys[ids[i]].key;
    order[i] = Sortable{word(k, 0), word(k, 8), ids[i]};
  }
  std::sort(order.begin(), order.end(), [&keys](const Sortable& a, const Sortable& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    return keys[a.index].key < keys[b.index].key;
  });
  for (size_t i = 0; i < order.size(); i++) ids[i] = order[i].index;
}

const std::vector<uint32_t>& PlanRun::allBytes() const {
  if (!all_sorted_) {
    all_bytes_.resize(keys_.size());
    for (uint32_t i = 0; i < keys_.size(); i++) all_bytes_[i] = i;
    sortBytes(keys_, all_bytes_);
    all_sorted_ = true;
  }
  return all_bytes_;
}

void PlanRun::indexKeys() {
  const size_t hint = std::max({local_.Size(), remote_.Size(), base_.Size()});
  keys_.reserve(hint + hint / 8);
  index_.Reserve(hint + hint / 8);
  auto add = [this](std::string_view k, uint32_t hash) -> Key& {
    index_.Insert(hash, static_cast<uint32_t>(keys_.size()));
    keys_.push_back(Key{});
    keys_.back().key = k;
    return keys_.back();
  };
  // The base's keys are stable in it, and indexed by the hash it stored;
  // keys only the snapshots have are kept here (the snapshots build keys on
  // demand). Each snapshot key is built into one reused buffer and copied
  // only when it is new.
  auto slot = [this, &add](const std::string& key, uint32_t hash) -> Key& {
    uint32_t i = find(key, hash);
    if (i != kNoKey) return keys_[i];
    owned_keys_.push_back(key);
    return add(owned_keys_.back(), hash);
  };
  // The index is far larger than the cache: each batch asks for its slots
  // first and probes them after.
  constexpr uint32_t kBatch = 16;
  // Counting the base's files here saves a second walk over its entries.
  for (uint32_t b0 = 0; b0 < base_.Slots(); b0 += kBatch) {
    const uint32_t end = std::min(base_.Slots(), b0 + kBatch);
    for (uint32_t b = b0; b < end; b++) {
      if (base_.Live(b)) index_.Prefetch(base_.HashAt(b));
    }
    for (uint32_t b = b0; b < end; b++) {
      if (!base_.Live(b)) continue;
      Key& k = add(base_.KeyAt(b), base_.HashAt(b));
      k.bi = b;
      k.b_dir = base_.ViewAt(b).is_dir;
      if (!k.b_dir) plan_.synced_files++;
    }
  }
  std::string bufs[kBatch];
  uint32_t hashes[kBatch];
  auto join = [&](size_t n, auto&& keyInto, auto&& set) {
    for (size_t i0 = 0; i0 < n; i0 += kBatch) {
      const size_t m = std::min<size_t>(kBatch, n - i0);
      for (size_t j = 0; j < m; j++) {
        keyInto(i0 + j, bufs[j]);
        hashes[j] = hashKey(bufs[j]);
        index_.Prefetch(hashes[j]);
      }
      for (size_t j = 0; j < m; j++) set(slot(bufs[j], hashes[j]), static_cast<uint32_t>(i0 + j));
    }
  };
  join(local_.Size(), [this](size_t i, std::string& out) { local_.KeyInto(i, out); },
       [](Key& k, uint32_t i) { k.li = i; });
  join(remote_.Size(), [this](size_t i, std::string& out) { remote_.KeyInto(i, out); },
       [](Key& k, uint32_t i) { k.ri = i; });
  remote_blocked_ = remote_.BlockedPaths();

  const bool any_rule = !excluded_.empty() || !remote_blocked_.empty() || !local_.BlockedPaths().empty();
  for (uint32_t i = 0; i < keys_.size(); i++) {
    Key& k = keys_[i];
    if (any_rule) {
      k.excluded = isExcluded(k.key);
      k.blocked_local = local_.Blocked(k.key);
      k.blocked_remote = remote_.Blocked(k.key);
      k.blocked = k.blocked_local || k.blocked_remote;
    }
    // A key the same on all three sides needs nothing in this plan: it is
    // settled here, and only the others are ordered.
    if (unchangedBoth(i)) {
      k.done = true;
      continue;
    }
    k.slashes = slashes(k.key);
    by_bytes_.push_back(i);
  }
  sortBytes(keys_, by_bytes_);
  // Fewest "/" first, byte order within: a stable bucket pass over the byte
  // order.
  uint16_t deepest = 0;
  for (uint32_t i : by_bytes_) deepest = std::max(deepest, keys_[i].slashes);
  std::vector<uint32_t> start(size_t{deepest} + 2, 0);
  for (uint32_t i : by_bytes_) start[size_t{keys_[i].slashes} + 1]++;
  for (size_t d = 1; d < start.size(); d++) start[d] += start[d - 1];
  by_depth_.resize(by_bytes_.size());
  for (uint32_t i : by_bytes_) by_depth_[start[keys_[i].slashes]++] = i;
}

bool PlanRun::isExcluded(std::string_view key) const {
  if (excluded_.empty()) return false;
  // The key itself, or any folder above it.
  for (std::string_view k = key;;) {
    if (excluded_.count(std::string(k))) return true;
    size_t slash = k.rfind('/');
    if (slash == std::string_view::npos) return false;
    k = k.substr(0, slash);
  }
}

bool PlanRun::remoteBlockedBelow(std::string_view key) const {
  std::string prefix(key);
  prefix += '/';
  auto it = std::lower_bound(remote_blocked_.begin(), remote_blocked_.end(), prefix);
  return it != remote_blocked_.end() && it->starts_with(prefix);
}

void PlanRun::markDone(std::string_view key) {
  uint32_t i = find(key);
  if (i != kNoKey) keys_[i].done = true;
}

void PlanRun::add(Op op) {
  if (op.phase == OpPhase::kNone) op.phase = Phase(op.kind);
  plan_.ops.push_back(std::move(op));
}

void PlanRun::problem(const pathx::Path& path, ProblemKind kind, std::string message,
                      bool retrying) {
  plan_.problems.push_back(Problem{path, kind, std::move(message), retrying});
}

Plan PlanRun::run() {
  plan_.problems.reserve(local_.problems.size() + remote_.problems.size());
  plan_.problems.insert(plan_.problems.end(), local_.problems.begin(), local_.problems.end());
  plan_.problems.insert(plan_.problems.end(), remote_.problems.begin(), remote_.problems.end());

  indexKeys();  // also counts synced_files

  // Server siblings whose names differ only in case: the rename runs before
  // everything else, and the shared key waits for the next pass.
  for (const DedupeRename& d : remote_.dedupe) {
    std::string key = pathx::Fold(d.path);
    if (isExcluded(key)) continue;
    Op op;
    op.kind = OpKind::kRemoteRename;
    op.path = d.path;
    op.id = d.id;
    op.name = d.new_name;
    op.reason = "two items in this folder have names that differ only in case";
    op.phase = OpPhase::kCaseClash;
    add(std::move(op));
    markDone(key);
  }

  detectRemoteMoves();
  detectLocalMoves();
  applyMoves();
  keepRefusedOnServer();

  for (uint32_t i : by_depth_) {
    const Key& k = keys_[i];
    if (k.done || k.excluded || k.blocked) continue;
    classify(i);
  }

  emitDeletes();

  sortOps();
  sortProblems(plan_.problems);
  return std::move(plan_);
}

namespace {

// Whether the server's hash of a node is the one the base recorded.
bool sameSha(const RemoteNodeView& r, const state::HashView& b) {
  if (r.sha_bytes && b.raw) return std::memcmp(r.sha_bytes, b.raw, 32) == 0;
  if (b.raw) return r.ShaIs(b.Text());
  return r.ShaIs(b.text);
}

}  // namespace

bool PlanRun::unchangedBoth(uint32_t i) const {
  const Key& k = keys_[i];
  if (!k.hasB() || !k.hasL() || !k.hasR()) return false;
  const state::EntryView b = base_.ViewAt(k.bi);
  const LocalNodeView l = local_.ViewAt(k.li);
  const RemoteNodeView r = remote_.ViewAt(k.ri);
  if (l.is_dir != b.is_dir || r.is_dir != b.is_dir) return false;
  if (b.is_dir) {
    // bothSides: a folder on both sides that the base already records.
    return b.remote_id == r.id && r.path.Is(b.path);
  }
  // bothSides with neither side changed (LocalChanged, RemoteChanged), then
  // metadataRefresh finding nothing to refresh.
  if (l.size != b.local_size || l.mtime_nano != b.local_mtime_unix_nano) return false;
  if (l.ident.Valid() && b.local_ident.Valid() && !l.ident.Equal(b.local_ident)) return false;
  if (b.remote_id.empty() || r.id != b.remote_id || r.size != b.remote_size) return false;
  return l.path.Is(b.path) && b.remote_name == r.name && b.remote_size == r.size &&
         sameSha(r, b.remote_sha) && b.remote_mtime_ms == r.mtime_ms &&
         b.remote_parent_id == r.parent_id;
}

void PlanRun::classify(uint32_t i) {
  // Keys the same on all three sides were settled when they were indexed.
  Key& k = keys_[i];
  std::optional<LocalNode> l;
  std::optional<RemoteNode> r;
  if (k.hasL()) l = localAt(i);
  if (k.hasR()) r = remoteAt(i);
  const std::optional<state::EntryView> bv = baseAt(i);
  const state::EntryView* b = bv ? &*bv : nullptr;
  // A change between file and folder: the old record says nothing about
  // the new item.
  if (b && ((l && l->is_dir != b->is_dir) || (r && r->is_dir != b->is_dir))) b = nullptr;
  if (!l && !r) {
    if (b) {
      Op op;
      op.kind = OpKind::kForget;
      op.path = b->path;
      op.is_dir = b->is_dir;
      op.reason = "gone from both sides";
      add(std::move(op));
    }
    return;
  }
  if (!l) {
    remoteOnly(i, *r, b);
  } else if (!r) {
    localOnly(i, *l, b);
  } else {
    bothSides(i, *l, *r, b);
  }
}

void PlanRun::localOnly(uint32_t i, const LocalNode& l, const state::EntryView* b) {
  if (!b || LocalChanged(l, *b)) {
    if (any_not_on_server_) {
      // Inside a folder the server refused (the folder's own problem says
      // why): an upload there could only fail, on every pass.
      std::string_view key = keys_[i].key;
      size_t slash = key.rfind('/');
      uint32_t p = slash == std::string_view::npos ? kNoKey : find(key.substr(0, slash));
      if (p != kNoKey && keys_[p].not_on_server) {
        if (l.is_dir) keys_[i].not_on_server = true;
        return;
      }
    }
    uploadNew(l);
    return;
  }
  keys_[i].deleted_remotely = true;
}

void PlanRun::remoteOnly(uint32_t i, const RemoteNode& r, const state::EntryView* b) {
  // A server folder that is not the synced one (the synced folder was
  // renamed away and another took its name) is new: deleting by the base's
  // identifier would delete the renamed folder and everything in it.
  if (b && r.is_dir && !b->remote_id.empty() && r.id != b->remote_id) b = nullptr;
  if (b && (r.is_dir || !RemoteChanged(r, *b))) {
    keys_[i].deleted_locally = true;
    return;
  }
  // A server change wins over a local deletion.
  downloadNew(i, r);
}

void PlanRun::bothSides(uint32_t i, const LocalNode& l, const RemoteNode& r,
                        const state::EntryView* b) {
  if (l.is_dir && r.is_dir) {
    if (!b || b->remote_id != r.id || b->path != r.path) {
      // The executor looks at the folder for its identity: under its local
      // name, which a disk that tells case apart needs.
      Op op;
      op.kind = OpKind::kAdopt;
      op.path = l.path;
      op.is_dir = true;
      op.id = r.id;
      op.base = dirEntry(r);
      op.reason = "folder exists on both sides";
      add(std::move(op));
    }
    return;
  }
  if (l.is_dir) {
    // Local folder against server file: the file moves out of the way.
    std::string name = conflictName(r.path, r.name);
    Op op;
    op.kind = OpKind::kRemoteRename;
    op.path = r.path;
    op.id = r.id;
    op.name = name;
    op.reason = "a folder of this name exists on this computer";
    op.phase = OpPhase::kMakeRoom;
    add(std::move(op));
    mkdirRemote(l);
    problem(r.path, ProblemKind::kConflict,
            "A folder and a file have the same name. The file on Pellix Files was renamed to \"" +
                name + "\".");
    return;
  }
  if (r.is_dir) {
    // Local file against server folder: the file is set aside as a
    // conflicted copy and uploaded under that name.
    pathx::Path copy = conflictPath(l.path);
    Op rename;
    rename.kind = OpKind::kConflictRename;
    rename.path = copy;
    rename.from = l.path;
    rename.size = l.size;
    rename.mtime_nano = l.mtime_nano;
    rename.ident = l.ident;
    rename.reason = "a folder of this name exists on Pellix Files";
    add(std::move(rename));
    Op mkdir;
    mkdir.kind = OpKind::kLocalMkdir;
    // Under the file's own name: should setting the file aside fail, a
    // disk that tells letter case apart must refuse the folder too rather
    // than hold both.
    mkdir.path = l.path;
    mkdir.is_dir = true;
    mkdir.id = r.id;
    mkdir.base = dirEntry(r);
    mkdir.reason = "folder on Pellix Files";
    add(std::move(mkdir));
    Op up;
    up.kind = OpKind::kUpload;
    up.path = copy;
    up.name = pathx::Base(copy);
    up.size = l.size;
    up.mtime_nano = l.mtime_nano;
    up.ident = l.ident;
    up.reason = "conflicted copy";
    add(std::move(up));
    problem(l.path, ProblemKind::kConflict,
            "A file and a folder have the same name. Your file was renamed to \"" +
                pathx::Base(copy) + "\".");
    return;
  }
  if (!b) {
    conflictCompare(l, r, "first sync");
    return;
  }
  const bool lc = LocalChanged(l, *b);
  const bool rc = RemoteChanged(r, *b);
  if (!lc && !rc) {
    metadataRefresh(l, r, *b);
  } else if (!lc) {
    download(i, r, &l, b);
  } else if (!rc) {
    upload(l, r.id, &r);
  } else {
    conflictCompare(l, r, "changed on both sides");
  }
}

void PlanRun::metadataRefresh(const LocalNode& l, const RemoteNode& r, const state::EntryView& b) {
  // A rename that changes only letter case or normalization keeps the key
  // and ends here: the base takes the local Path and the server's name.
  if (b.path == l.path && b.remote_name == r.name && b.remote_size == r.size &&
      b.remote_sha.Is(r.sha) && b.remote_mtime_ms == r.mtime_ms &&
      b.remote_parent_id == r.parent_id) {
    return;
  }
  state::Entry e = b.ToEntry();
  e.path = l.path;
  e.remote_parent_id = r.parent_id;
  e.remote_name = r.name;
  e.remote_size = r.size;
  e.remote_mtime_ms = r.mtime_ms;
  e.remote_sha = r.sha;
  Op op;
  op.kind = OpKind::kAdopt;
  op.path = l.path;
  op.id = r.id;
  op.base = std::move(e);
  op.reason = "metadata refresh";
  add(std::move(op));
}

void PlanRun::uploadNew(const LocalNode& l) {
  if (l.is_dir) {
    mkdirRemote(l);
  } else {
    upload(l, std::string(), nullptr);
  }
}

void PlanRun::mkdirRemote(const LocalNode& l) {
  std::string name = pathx::Base(l.path);
  pathx::NameCheck check = opts_.rules.AcceptableByServer(name, 0, true);
  if (!check) {
    problem(l.path, ProblemKind::kName, "Not uploaded: " + check.reason + ".");
    if (uint32_t i = find(pathx::Fold(l.path)); i != kNoKey) {
      keys_[i].not_on_server = true;
      any_not_on_server_ = true;
    }
    return;
  }
  Op op;
  op.kind = OpKind::kRemoteMkdir;
  op.path = l.path;
  op.is_dir = true;
  op.name = std::move(name);
  op.ident = l.ident;
  op.reason = "new folder on this computer";
  add(std::move(op));
}

void PlanRun::upload(const LocalNode& l, const std::string& replace_id, const RemoteNode* r) {
  std::string name = pathx::Base(l.path);
  pathx::NameCheck check = opts_.rules.AcceptableByServer(name, l.size, false);
  if (!check) {
    ProblemKind kind = check.reason.find("larger than") != std::string::npos
                           ? ProblemKind::kTooBig
                           : ProblemKind::kName;
    problem(l.path, kind, "Not uploaded: " + check.reason + ".");
    return;
  }
  Op op;
  op.kind = OpKind::kUpload;
  op.path = l.path;
  op.name = std::move(name);
  op.replace_id = replace_id;
  op.size = l.size;
  op.mtime_nano = l.mtime_nano;
  op.ident = l.ident;
  if (r) {
    op.id = r->id;
    op.remote_size = r->size;
    op.remote_mtime_ms = r->mtime_ms;
    op.remote_sha = r->sha;
  }
  op.reason = replace_id.empty() ? "new on this computer" : "changed on this computer";
  add(std::move(op));
}

void PlanRun::downloadNew(uint32_t i, const RemoteNode& r) {
  if (!r.is_dir) {
    download(i, r, nullptr, nullptr);
    return;
  }
  Op op;
  op.kind = OpKind::kLocalMkdir;
  op.path = localPathFor(i, r.path);
  op.is_dir = true;
  op.id = r.id;
  op.base = dirEntry(r);
  op.reason = "new folder on Pellix Files";
  add(std::move(op));
}

void PlanRun::download(uint32_t i, const RemoteNode& r, const LocalNode* l,
                       const state::EntryView* b) {
  pathx::NameCheck check = pathx::ValidForOS(pathx::Base(r.path), opts_.os);
  if (!check) {
    problem(r.path, ProblemKind::kName, "Not synced to this computer: " + check.reason + ".");
    return;
  }
  Op op;
  op.kind = OpKind::kDownload;
  // A local file keeps its own name (a rename in letter case only is not
  // repeated); a new one goes into the local folders.
  op.path = l ? l->path : localPathFor(i, r.path);
  op.id = r.id;
  op.name = r.name;
  op.remote_size = r.size;
  op.remote_mtime_ms = r.mtime_ms;
  op.remote_sha = r.sha;
  if (l) {
    op.from = l->path;
    op.size = l->size;
    op.mtime_nano = l->mtime_nano;
    op.ident = l->ident;
  }
  if (b) op.replace_id = b->remote_id;
  op.reason = l ? "changed on Pellix Files" : "new on Pellix Files";
  add(std::move(op));
}

void PlanRun::conflictCompare(const LocalNode& l, const RemoteNode& r, const char* reason) {
  Op op;
  op.kind = OpKind::kConflict;
  op.path = l.path;
  op.from = conflictPath(l.path);
  op.id = r.id;
  op.name = r.name;
  op.size = l.size;
  op.mtime_nano = l.mtime_nano;
  op.ident = l.ident;
  op.remote_size = r.size;
  op.remote_mtime_ms = r.mtime_ms;
  op.remote_sha = r.sha;
  op.reason = reason;
  add(std::move(op));
}

pathx::Path PlanRun::localPathFor(uint32_t i, const pathx::Path& remote_path) {
  std::string_view key = keys_[i].key;
  size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return remote_path;
  std::string_view dir = key.substr(0, slash);
  if (!local_dir_.valid || local_dir_.key != dir) {
    local_dir_ = LocalDir{true, dir, std::string(), 0};
    // The deepest item above that is here. A file there is set aside for
    // the server's folder, which is made under the file's name (bothSides).
    for (std::string_view d = dir;;) {
      uint32_t j = find(d);
      if (j != kNoKey && keys_[j].hasL()) {
        const PathParts p = local_.ViewAt(keys_[j].li).path;
        local_dir_.path = p.dir.empty() ? std::string(p.name)
                                        : std::string(p.dir) + "/" + std::string(p.name);
        local_dir_.parts = static_cast<size_t>(std::count(d.begin(), d.end(), '/')) + 1;
        break;
      }
      size_t s = d.rfind('/');
      if (s == std::string_view::npos) break;
      d = d.substr(0, s);
    }
  }
  if (local_dir_.parts == 0) return remote_path;
  // The server's path has the key's components; the first parts of them
  // are the local folder's.
  size_t at = 0;
  for (size_t n = 0; n < local_dir_.parts; n++) at = remote_path.find('/', at) + 1;
  pathx::Path out = local_dir_.path;
  out.append(remote_path, at - 1, std::string::npos);
  return out;
}

bool PlanRun::takenLocal(std::string_view key) const {
  uint32_t i = find(key);
  return i != kNoKey && keys_[i].hasL();
}

bool PlanRun::takenRemote(std::string_view key) const {
  uint32_t i = find(key);
  return i != kNoKey && keys_[i].hasR();
}

pathx::Path PlanRun::conflictPath(const pathx::Path& p) {
  pathx::Path dir = pathx::Parent(p);
  std::string name = pathx::ConflictName(pathx::Base(p), opts_.computer, opts_.date);
  for (int n = 1; n <= 999; n++) {
    std::string candidate = n == 1 ? name : pathx::DedupName(name, n);
    pathx::Path path = pathx::Join(dir, candidate);
    std::string key = pathx::Fold(path);
    if (takenLocal(key) || takenRemote(key) || reserved_names_.count(key)) continue;
    reserved_names_.insert(std::move(key));
    return path;
  }
  return pathx::Join(dir, name);
}

std::string PlanRun::conflictName(const pathx::Path& p, const std::string& name) {
  pathx::Path dir = pathx::Parent(p);
  std::string first = pathx::ConflictName(name, opts_.computer, opts_.date);
  for (int n = 1; n <= 999; n++) {
    std::string candidate = n == 1 ? first : pathx::DedupName(first, n);
    std::string key = pathx::Fold(pathx::Join(dir, candidate));
    if (takenRemote(key) || takenLocal(key) || reserved_names_.count(key)) continue;
    // Reserved as well, so that a second clash in this plan picks another.
    reserved_names_.insert(std::move(key));
    return candidate;
  }
  return first;
}

void PlanRun::sortOps() {
  std::vector<Op>& ops = plan_.ops;
  std::vector<std::pair<int, uint32_t>> order(ops.size());  // (depth, index)
  for (uint32_t i = 0; i < ops.size(); i++) order[i] = {pathx::Depth(ops[i].path), i};
  std::stable_sort(order.begin(), order.end(), [&ops](const auto& x, const auto& y) {
    const Op& a = ops[x.second];
    const Op& b = ops[y.second];
    if (a.phase != b.phase) return a.phase < b.phase;
    if (x.first != y.first) return DeepestFirst(a.phase) ? x.first > y.first : x.first < y.first;
    if (a.path != b.path) return a.path < b.path;
    return a.kind < b.kind;
  });
  std::vector<Op> sorted;
  sorted.reserve(ops.size());
  for (const auto& o : order) sorted.push_back(std::move(ops[o.second]));
  ops = std::move(sorted);
}

}  // namespace detail
}  // namespace pellix::plan
