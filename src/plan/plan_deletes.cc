// Deletions: an item gone from one side is deleted on the other, unless the
// pass holds every deletion, or the deletions exceed the threshold and the
// user has not confirmed them; then they are held and listed in the plan.
#include <algorithm>
#include <cmath>
#include <utility>

#include "plan/plan_run.h"

namespace pellix::plan::detail {

namespace {

// One server-deletion candidate.
struct Cand {
  pathx::Path path;
  std::string id;
  int files = 0;
  bool is_dir = false;
};

}  // namespace

int PlanRun::deleteThreshold() const {
  double fraction = std::floor(opts_.guard_fraction * plan_.synced_files);
  int by_fraction = fraction >= 2147483647.0 ? 2147483647 : static_cast<int>(fraction);
  return std::max(opts_.min_guard, by_fraction);
}

bool PlanRun::allowedDelete(const std::set<std::string>& set, std::string_view key) {
  if (set.empty()) return false;
  // The key itself or any folder above it.
  for (std::string_view k = key;;) {
    if (set.count(std::string(k))) return true;
    size_t slash = k.rfind('/');
    if (slash == std::string_view::npos) return false;
    k = k.substr(0, slash);
  }
}

std::vector<uint32_t> PlanRun::sortedKeys(bool locally) const {
  std::vector<uint32_t> out;
  for (uint32_t i : by_depth_) {
    const Key& k = keys_[i];
    if (locally ? k.deleted_locally : k.deleted_remotely) out.push_back(i);
  }
  return out;
}

void PlanRun::emitDeletes() {
  bool any = false;
  for (const Key& k : keys_) {
    if (k.deleted_locally || k.deleted_remotely) {
      any = true;
      break;
    }
  }
  if (!any) return;
  if (opts_.no_deletes) {
    problem(pathx::Path(), ProblemKind::kSkipped,
            "First sync: nothing is being deleted on either side until both sides are known.",
            true);
    // A folder gone from the server whose copy here holds new or changed
    // files is still created again: that deletes nothing, and without it
    // the uploads into it fail on every pass, so the first sync would never
    // finish and deletions would stay held for good.
    for (uint32_t i : sortedKeys(false)) {
      const Key& k = keys_[i];
      if (k.hasB() && k.b_dir && k.hasL() && !k.hasR() && !localSubtreeFullyDeletable(i)) {
        mkdirRemote(localAt(i));
      }
    }
    return;
  }
  emitLocalTrash();
  emitRemoteDeletes();
}

bool PlanRun::localSubtreeFullyDeletable(uint32_t i) const {
  bool ok = true;
  forEachBelow(keys_[i].key, [&](uint32_t j) {
    const Key& k = keys_[j];
    if (k.hasL() && (k.excluded || !k.deleted_remotely)) ok = false;
  });
  return ok;
}

bool PlanRun::remoteSubtreeFullyDeletable(uint32_t i) const {
  std::string_view key = keys_[i].key;
  for (const std::string& ex : excluded_) {
    if (ex.size() > key.size() && ex.compare(0, key.size(), key) == 0 && ex[key.size()] == '/') {
      return false;
    }
  }
  bool ok = true;
  forEachBelow(key, [&](uint32_t j) {
    const Key& k = keys_[j];
    if (k.hasB() && (k.excluded || !k.deleted_locally)) ok = false;
    // Deleting the folder on the server would also delete what this
    // computer has never had: items new on the server inside it (they are
    // downloaded in this plan, and a failed download must not lose them)
    // and items it cannot hold here. Those keep the folder; its deletable
    // contents go one by one.
    if (k.hasR() && !k.deleted_locally) ok = false;
    if (k.blocked_remote) ok = false;
  });
  if (!ok) return false;
  std::string prefix(key);
  prefix += '/';
  for (const DedupeRename& d : remote_.dedupe) {
    if (pathx::Fold(d.path).starts_with(prefix)) return false;
  }
  return !remoteBlockedBelow(key);
}

void PlanRun::emitLocalTrash() {
  std::vector<uint32_t> keys = sortedKeys(false);
  if (keys.empty()) return;
  int files = 0;
  for (uint32_t i : keys) {
    if (keys_[i].hasB() && !keys_[i].b_dir) files++;
  }
  if (files + opts_.recent_local_trashed > deleteThreshold()) {
    std::vector<uint32_t> stay;
    for (uint32_t i : keys) {
      const std::optional<state::EntryView> bv = baseAt(i);
      const state::EntryView* b = bv ? &*bv : nullptr;
      if (!b) continue;
      if (allowedDelete(opts_.allow_local_trash_keys, keys_[i].key)) {
        stay.push_back(i);
        continue;
      }
      plan_.held_local_trash.emplace_back(b->path);
      if (!b->is_dir) plan_.held_local_file_count++;
    }
    std::sort(plan_.held_local_trash.begin(), plan_.held_local_trash.end());
    // A held folder whose copy here holds new or changed items is still
    // created again on the server, as it would be without the hold: that
    // deletes nothing, and without it what is uploaded or moved into it
    // fails on every pass until the user decides.
    for (uint32_t i : keys) {
      const Key& k = keys_[i];
      if (k.hasB() && k.b_dir && k.hasL() && !k.hasR() && !k.covered &&
          !allowedDelete(opts_.allow_local_trash_keys, k.key) && !localSubtreeFullyDeletable(i)) {
        mkdirRemote(localAt(i));
      }
    }
    if (stay.empty()) return;
    files -= plan_.held_local_file_count;
    keys = std::move(stay);
  }
  plan_.local_trash_files = files;

  for (uint32_t i : keys) {
    Key& k = keys_[i];
    const std::optional<state::EntryView> bv = baseAt(i);
    const state::EntryView* b = bv ? &*bv : nullptr;
    if (k.covered || !b) continue;
    if (!b->is_dir) {
      Op op;
      op.kind = OpKind::kLocalTrash;
      op.path = localAt(i).path;  // its own name here, which the base may spell otherwise
      op.size = b->local_size;
      op.mtime_nano = b->local_mtime_unix_nano;
      op.ident = b->local_ident;
      op.reason = "deleted on Pellix Files";
      add(std::move(op));
      continue;
    }
    if (localSubtreeFullyDeletable(i)) {
      Op op;
      op.kind = OpKind::kLocalTrash;
      op.path = localAt(i).path;
      op.is_dir = true;
      op.reason = "the folder was deleted on Pellix Files";
      add(std::move(op));
      forEachBelow(k.key, [this](uint32_t j) { keys_[j].covered = true; });
      continue;
    }
    // Something inside is new or changed here: the folder is created again
    // on the server so that what remains here is uploaded into it; its
    // deletable contents go one by one as their keys come up.
    if (k.hasL() && !k.hasR()) mkdirRemote(localAt(i));
  }
}

void PlanRun::emitRemoteDeletes() {
  std::vector<uint32_t> keys = sortedKeys(true);
  if (keys.empty()) return;
  std::vector<Cand> cands;
  for (uint32_t i : keys) {
    Key& k = keys_[i];
    const std::optional<state::EntryView> bv = baseAt(i);
    const state::EntryView* b = bv ? &*bv : nullptr;
    if (k.covered || !b || b->remote_id.empty()) continue;
    if (!b->is_dir) {
      cands.push_back(Cand{std::string(b->path), std::string(b->remote_id), 1, false});
      continue;
    }
    if (!remoteSubtreeFullyDeletable(i)) continue;
    int files = 0;
    forEachBelow(k.key, [&](uint32_t j) {
      Key& below = keys_[j];
      if (!below.hasB()) return;
      below.covered = true;
      if (!below.b_dir) files++;
    });
    cands.push_back(Cand{std::string(b->path), std::string(b->remote_id), files, true});
  }
  if (cands.empty()) return;
  int total = 0;
  for (const Cand& c : cands) total += c.files;
  if (total + opts_.recent_remote_deleted > deleteThreshold()) {
    std::vector<Cand> stay;
    for (Cand& c : cands) {
      if (allowedDelete(opts_.allow_remote_delete_keys, pathx::Fold(c.path))) {
        stay.push_back(std::move(c));
        continue;
      }
      plan_.held_remote_deletes.push_back(c.path);
      plan_.held_file_count += c.files;
    }
    std::sort(plan_.held_remote_deletes.begin(), plan_.held_remote_deletes.end());
    if (stay.empty()) return;
    total -= plan_.held_file_count;
    cands = std::move(stay);
  }
  plan_.remote_delete_files = total;

  for (size_t start = 0; start < cands.size(); start += kRemoteDeleteBatch) {
    size_t end = std::min(cands.size(), start + kRemoteDeleteBatch);
    Op op;
    op.kind = OpKind::kRemoteDelete;
    op.path = cands[start].path;
    op.ids.reserve(end - start);
    op.paths.reserve(end - start);
    for (size_t i = start; i < end; i++) {
      op.ids.push_back(cands[i].id);
      op.paths.push_back(cands[i].path);
    }
    op.reason = "deleted on this computer";
    add(std::move(op));
  }
}

}  // namespace pellix::plan::detail
