// Moves and renames on either side. A move is repeated on the other side
// instead of deleting the item there and transferring it again.
#include <algorithm>
#include <utility>

#include "plan/plan_run.h"

namespace pellix::plan::detail {

namespace {

// A local identity as a map key.
struct FsxKey {
  uint64_t vol = 0;
  uint64_t idx = 0;
  bool operator==(const FsxKey&) const = default;
};

struct FsxKeyHash {
  size_t operator()(const FsxKey& k) const {
    return std::hash<uint64_t>()(k.vol * 0x9e3779b97f4a7c15ULL ^ k.idx);
  }
};

}  // namespace

void PlanRun::detectRemoteMoves() {
  // Byte order, so that when two entries carry one identifier the same one
  // claims the node on every run.
  for (uint32_t k : by_bytes_) {
    const Key& key = keys_[k];
    if (!key.hasB() || key.excluded) continue;
    const state::EntryView b = base_.ViewAt(key.bi);
    if (b.remote_id.empty()) continue;
    // The same identifier at this key: not moved (a rename in letter case
    // only keeps the key).
    if (key.hasR() && remote_.ViewAt(key.ri).id == b.remote_id) continue;
    size_t ri = remote_.IndexOfID(b.remote_id);
    if (ri == RemoteSnapshot::kNoIndex || remote_.ViewAt(ri).path.Is(b.path)) continue;
    uint32_t t = find(pathx::Fold(remote_.NodeAt(ri).path));
    if (t == kNoKey || t == k) continue;
    const Key& target = keys_[t];
    if (target.excluded || target.blocked || remote_claimed_.count(t)) continue;
    remote_moves_.emplace(k, t);
    remote_claimed_.insert(t);
  }
}

void PlanRun::detectLocalMoves() {
  // New local paths by identity.
  std::unordered_map<FsxKey, std::vector<uint32_t>, FsxKeyHash> fresh;
  for (uint32_t i : by_bytes_) {
    const Key& key = keys_[i];
    if (!key.hasL() || key.hasB() || key.excluded) continue;
    const fsx::FileID ident = local_.ViewAt(key.li).ident;
    if (!ident.Valid()) continue;
    fresh[FsxKey{ident.volume, ident.index}].push_back(i);
  }
  if (fresh.empty()) return;
  for (uint32_t k : by_bytes_) {
    const Key& key = keys_[k];
    if (!key.hasB() || key.hasL() || key.excluded) continue;
    const state::EntryView b = base_.ViewAt(key.bi);
    if (!b.local_ident.Valid()) continue;
    auto it = fresh.find(FsxKey{b.local_ident.volume, b.local_ident.index});
    if (it == fresh.end() || it->second.size() != 1) continue;
    uint32_t n = it->second.front();
    const Key& target = keys_[n];
    const LocalNode l = localAt(n);
    // A key the server side has blocked is left alone on both sides, like
    // every other blocked key.
    if (target.blocked || l.is_dir != b.is_dir) continue;
    // A moved file that was also edited is not a move.
    if (!l.is_dir &&
        (l.size != b.local_size || l.mtime_nano != b.local_mtime_unix_nano)) {
      continue;
    }
    if (local_claimed_.count(n)) continue;
    local_moves_.emplace(k, n);
    local_claimed_.insert(n);
  }
}

void PlanRun::applyMoves() {
  if (remote_moves_.empty() && local_moves_.empty()) return;
  for (uint32_t k : by_depth_) {
    if (keys_[k].done || !keys_[k].hasB()) continue;
    auto rm = remote_moves_.find(k);
    if (rm != remote_moves_.end() && applyRemoteMove(k, rm->second)) continue;
    auto lm = local_moves_.find(k);
    if (lm != local_moves_.end()) applyLocalMove(k, lm->second);
  }
}

bool PlanRun::applyRemoteMove(uint32_t k, uint32_t t) {
  const std::optional<state::EntryView> bv = baseAt(k);
  const state::EntryView* b = bv ? &*bv : nullptr;
  if (!b || !keys_[t].hasR() || !keys_[k].hasL()) return false;
  const std::optional<RemoteNode> r = remoteAt(t);
  const LocalNode l = localAt(k);
  if (l.is_dir != b->is_dir || LocalChanged(l, *b)) return false;
  // Both sides moved it: neither move is applied.
  if (keys_[t].hasL() || keys_[k].hasR() || local_moves_.count(k)) return false;
  if (r->is_dir != b->is_dir) return false;
  for (std::string dir = pathx::Parent(r->path); !dir.empty(); dir = pathx::Parent(dir)) {
    uint32_t d = find(pathx::Fold(dir));
    if (d != kNoKey && keys_[d].hasL() && !local_.ViewAt(keys_[d].li).is_dir) {
      // A file here holds the place of a folder the new place lies in:
      // the move cannot be made here yet. The local copy stays where it
      // is (never trashed for it) until the clash at that folder is
      // settled, in this pass or once the file has another name. (Before
      // the test below: that file's own refused rename may have settled
      // the new place already.)
      consumeSubtree(k, t, b->is_dir);
      return true;
    }
  }
  // The new place was already handled (it lies inside another moved
  // folder, say): the keys are compared as they are.
  if (keys_[t].done) return false;
  pathx::NameCheck check = pathx::ValidForOS(pathx::Base(r->path), opts_.os);
  if (!check) {
    // Refused here: the local copy stays where it is (never trashed for
    // it), and so does the base, until the name is usable.
    problem(r->path, ProblemKind::kName, "Not synced to this computer: " + check.reason + ".",
            true);
    consumeSubtree(k, t, b->is_dir);
    return true;
  }
  // The item moves from where it is here into the local folders above its
  // new place (a disk that tells letter case apart has it under its own
  // spelling, which the base, written from the server's, may not have).
  pathx::Path to = localPathFor(t, r->path);
  state::Entry e = b->ToEntry();
  // A folder's entry follows the server's path, a file's the local one.
  e.path = b->is_dir ? r->path : to;
  e.remote_parent_id = r->parent_id;
  e.remote_name = r->name;
  // A file that was also edited on the server keeps the content it had in
  // the base: the next pass sees the edit at the new place and downloads
  // it. Recording the new content here would mark a version never fetched
  // as synced.
  if (b->is_dir || !RemoteChanged(*r, *b)) {
    e.remote_size = r->size;
    e.remote_mtime_ms = r->mtime_ms;
    e.remote_sha = r->sha;
  }
  Op op;
  op.kind = OpKind::kLocalMove;
  op.path = std::move(to);
  op.from = l.path;
  op.is_dir = b->is_dir;
  op.id = r->id;
  op.size = b->local_size;
  op.mtime_nano = b->local_mtime_unix_nano;
  op.ident = b->local_ident;
  op.base = std::move(e);
  op.reason = "moved on Pellix Files";
  add(std::move(op));
  consumeSubtree(k, t, b->is_dir);
  return true;
}

bool PlanRun::applyLocalMove(uint32_t k, uint32_t t) {
  const std::optional<state::EntryView> bv = baseAt(k);
  const state::EntryView* b = bv ? &*bv : nullptr;
  if (!b || !keys_[t].hasL() || b->remote_id.empty()) return false;
  const std::optional<LocalNode> l = localAt(t);
  const std::optional<RemoteNode> r = remote_.FindByID(b->remote_id);
  // Missing, or moved on the server too.
  if (!r || pathx::Fold(r->path) != keys_[k].key) return false;
  if (!r->is_dir && RemoteChanged(*r, *b)) return false;
  if (keys_[k].hasL() || remote_moves_.count(k)) return false;
  if (r->is_dir != b->is_dir) return false;
  std::string name = pathx::Base(l->path);
  pathx::NameCheck check = opts_.rules.AcceptableByServer(name, l->size, l->is_dir);
  // A folder above the new place that the server does not have yet must be
  // made there first, under its own name.
  for (std::string dir = pathx::Parent(l->path); !dir.empty(); dir = pathx::Parent(dir)) {
    uint32_t d = find(pathx::Fold(dir));
    if (d != kNoKey && keys_[d].hasR()) break;
    if (d != kNoKey && keptForRefusedName(d)) {
      // Moved into a folder the server holds under a name this computer
      // cannot use: there is no place on the server to move it to by that
      // path. The server keeps its copy where it was, and the move waits
      // until the folder is usable.
      consumeSubtree(k, t, b->is_dir);
      return true;
    }
    if (check) check = opts_.rules.AcceptableByServer(pathx::Base(dir), 0, true);
  }
  if (!check) {
    // Refused there: the server keeps its copy at the old place (it is not
    // deleted for it), the base keeps its entry, and the new place is not
    // uploaded, until the user picks a usable name.
    problem(l->path, ProblemKind::kName, "Not renamed on Pellix Files: " + check.reason + ".",
            true);
    consumeSubtree(k, t, b->is_dir);
    // A server folder at the new place cannot come here while the file
    // holds its name: what is inside it waits too.
    if (!b->is_dir && keys_[t].hasR() && remote_.ViewAt(keys_[t].ri).is_dir) {
      forEachBelow(keys_[t].key, [this](uint32_t j) { keys_[j].done = true; });
    }
    return true;
  }
  // Something on the server is at the new place, or it was already
  // handled (it lies inside another moved folder, say): the keys are
  // compared as they are.
  if (keys_[t].hasR() || keys_[t].done) return false;
  const bool same_folder = pathx::Fold(pathx::Parent(l->path)) == pathx::Fold(pathx::Parent(b->path));
  state::Entry e = b->ToEntry();
  e.path = l->path;
  e.remote_name = name;
  e.local_size = l->size;
  e.local_mtime_unix_nano = l->mtime_nano;
  e.local_ident = l->ident;
  Op op;
  op.kind = same_folder ? OpKind::kRemoteRename : OpKind::kRemoteMove;
  op.path = l->path;
  op.from = b->path;
  op.is_dir = b->is_dir;
  op.id = b->remote_id;
  op.name = std::move(name);
  op.base = std::move(e);
  op.reason = same_folder ? "renamed on this computer" : "moved on this computer";
  add(std::move(op));
  consumeSubtree(k, t, b->is_dir);
  return true;
}

bool PlanRun::keptForRefusedName(uint32_t i) const {
  const Key& key = keys_[i];
  // (An item here of the other kind is not that copy but something new.)
  if (key.excluded || !key.hasB() || key.hasR() || !key.hasL() ||
      local_.ViewAt(key.li).is_dir != key.b_dir) {
    return false;
  }
  const state::EntryView b = base_.ViewAt(key.bi);
  return !b.remote_id.empty() && remote_.Refused(b.remote_id);
}

void PlanRun::keepRefusedOnServer() {
  // A synced item the server renamed or moved to a name this computer
  // cannot use is not in the snapshot, but it is still on the server: the
  // local copy and the base stay as they are (nothing is trashed or
  // uploaded for it) until the name is usable again.
  for (uint32_t k : by_depth_) {
    Key& key = keys_[k];
    if (key.done || !keptForRefusedName(k)) continue;
    const state::EntryView b = base_.ViewAt(key.bi);
    const std::string at = remote_.RefusedPath(b.remote_id);
    for (Problem& p : plan_.problems) {
      if (p.kind == ProblemKind::kName && p.path == at) p.retrying = true;
    }
    key.done = true;
    if (b.is_dir) forEachBelow(key.key, [this](uint32_t j) { keys_[j].done = true; });
  }
}

void PlanRun::consumeSubtree(uint32_t k, uint32_t t, bool is_dir) {
  keys_[k].done = true;
  keys_[t].done = true;
  if (!is_dir) return;
  // Nothing below a moved folder, old place or new, is planned in this plan;
  // changes inside it wait for the next pass.
  auto mark = [this](uint32_t i) { keys_[i].done = true; };
  forEachBelow(keys_[k].key, mark);
  forEachBelow(keys_[t].key, mark);
}

}  // namespace pellix::plan::detail
