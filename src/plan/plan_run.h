// The working state of one planner run, shared by plan.cc (keys and the
// three-way comparison), plan_moves.cc (moves on either side) and
// plan_deletes.cc (deletions and their holds). Private to the planner: only
// MakePlan builds one, runs it once and throws it away.
#ifndef PELLIX_PLAN_PLAN_RUN_H_
#define PELLIX_PLAN_PLAN_RUN_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plan/path_table.h"
#include "plan/plan.h"

namespace pellix::plan::detail {

class PlanRun {
 public:
  PlanRun(const LocalSnapshot& local, const RemoteSnapshot& remote, const state::Base& base,
          const PlanOptions& opts);
  PlanRun(const PlanRun&) = delete;
  PlanRun& operator=(const PlanRun&) = delete;

  Plan run();

 private:
  static constexpr uint32_t kNoKey = UINT32_MAX;

  // One path key of the union of the three inputs. The views point into the
  // inputs, which outlive the run and are never changed.
  struct Key {
    std::string_view key;
    uint32_t li = kNoKey;  // position in the local snapshot
    uint32_t ri = kNoKey;  // position in the remote snapshot
    uint32_t bi = kNoKey;  // position in the base
    bool hasL() const { return li != kNoKey; }
    bool hasR() const { return ri != kNoKey; }
    bool hasB() const { return bi != kNoKey; }
    uint16_t slashes = 0;
    bool b_dir : 1 = false;  // the base entry is a folder
    bool excluded : 1 = false;
    bool blocked : 1 = false;  // in either snapshot
    bool blocked_local : 1 = false;
    bool blocked_remote : 1 = false;
    bool done : 1 = false;
    bool deleted_locally : 1 = false;   // gone here, unchanged on the server
    bool deleted_remotely : 1 = false;  // gone on the server, unchanged here
    bool covered : 1 = false;           // inside a folder deletion already planned
    // A folder here the server refused to create, or one inside it: what
    // is inside has no place on the server.
    bool not_on_server : 1 = false;
  };

  // The base entry of key i, when it has one.
  std::optional<state::EntryView> baseAt(uint32_t i) const {
    if (!keys_[i].hasB()) return std::nullopt;
    return base_.ViewAt(keys_[i].bi);
  }

  // --- keys (plan.cc) ---
  void indexKeys();
  uint32_t find(std::string_view key) const { return find(key, hashKey(key)); }
  uint32_t find(std::string_view key, uint32_t hash) const {
    return index_.Find(hash, [&](uint32_t i) { return keys_[i].key == key; });
  }
  // The base's own key hash, so that its keys are indexed as stored.
  static uint32_t hashKey(std::string_view key) { return state::Base::HashKey(key); }
  // Every key in byte order, sorted on first use: only folder moves and
  // deletions ask for the keys below a folder.
  const std::vector<uint32_t>& allBytes() const;
  // Indexes (into keys_) of every key that begins with prefix, which ends
  // in "/"; calls fn(index) in byte order.
  template <class Fn>
  void forEachBelow(std::string_view key, Fn&& fn) const;
  bool isExcluded(std::string_view key) const;
  void markDone(std::string_view key);

  // --- the comparison (plan.cc) ---
  void add(Op op);
  void problem(const pathx::Path& path, ProblemKind kind, std::string message,
               bool retrying = false);
  void classify(uint32_t i);
  // True when key i is on both sides, the same as in the base, and
  // classify would plan nothing for it.
  bool unchangedBoth(uint32_t i) const;
  bool remoteBlockedBelow(std::string_view key) const;
  void localOnly(uint32_t i, const LocalNode& l, const state::EntryView* b);
  void remoteOnly(uint32_t i, const RemoteNode& r, const state::EntryView* b);
  void bothSides(uint32_t i, const LocalNode& l, const RemoteNode& r, const state::EntryView* b);
  void metadataRefresh(const LocalNode& l, const RemoteNode& r, const state::EntryView& b);
  void uploadNew(const LocalNode& l);
  void mkdirRemote(const LocalNode& l);
  void upload(const LocalNode& l, const std::string& replace_id, const RemoteNode* r);
  void downloadNew(uint32_t i, const RemoteNode& r);
  void download(uint32_t i, const RemoteNode& r, const LocalNode* l, const state::EntryView* b);
  void conflictCompare(const LocalNode& l, const RemoteNode& r, const char* reason);
  pathx::Path conflictPath(const pathx::Path& p);
  std::string conflictName(const pathx::Path& p, const std::string& name);
  LocalNode localAt(uint32_t i) const { return local_.NodeAt(keys_[i].li); }
  RemoteNode remoteAt(uint32_t i) const { return remote_.NodeAt(keys_[i].ri); }
  // Where the server's item at key i, at remote_path, is put on this
  // computer: inside the folders above it that exist here, under their
  // local names, with the server's names only from there down. A disk that
  // tells letter case apart would take the server's spelling of a folder
  // it has as another folder.
  pathx::Path localPathFor(uint32_t i, const pathx::Path& remote_path);
  bool takenLocal(std::string_view key) const;
  bool takenRemote(std::string_view key) const;
  void sortOps();

  // --- moves (plan_moves.cc) ---
  void detectRemoteMoves();
  void detectLocalMoves();
  void applyMoves();
  bool applyRemoteMove(uint32_t k, uint32_t t);
  bool applyLocalMove(uint32_t k, uint32_t t);
  void consumeSubtree(uint32_t k, uint32_t t, bool is_dir);
  // Whether key i is a synced item the server now holds under a name this
  // computer cannot use, whose local copy stays where it is.
  bool keptForRefusedName(uint32_t i) const;
  void keepRefusedOnServer();

  // --- deletions (plan_deletes.cc) ---
  void emitDeletes();
  void emitLocalTrash();
  void emitRemoteDeletes();
  bool localSubtreeFullyDeletable(uint32_t i) const;
  bool remoteSubtreeFullyDeletable(uint32_t i) const;
  int deleteThreshold() const;
  static bool allowedDelete(const std::set<std::string>& set, std::string_view key);
  std::vector<uint32_t> sortedKeys(bool locally) const;

  const LocalSnapshot& local_;
  const RemoteSnapshot& remote_;
  const state::Base& base_;
  const PlanOptions& opts_;

  std::vector<Key> keys_;
  std::deque<std::string> owned_keys_;  // keys that are not base keys
  std::vector<std::string> remote_blocked_;  // sorted
  HashIndex index_;  // key -> position in keys_
  // The keys that may need work (every key but those the same on all three
  // sides), byte order, and fewest "/" first, then byte order.
  std::vector<uint32_t> by_bytes_;
  std::vector<uint32_t> by_depth_;
  mutable std::vector<uint32_t> all_bytes_;  // see allBytes
  mutable bool all_sorted_ = false;
  std::unordered_set<std::string> excluded_;
  std::unordered_set<std::string> reserved_names_;
  bool any_not_on_server_ = false;  // some key is not_on_server
  // localPathFor's last folder: siblings come one after another, so each
  // folder is looked up once. parts_ is the number of components the local
  // path stands for (0: no folder above is here).
  struct LocalDir {
    bool valid = false;
    std::string_view key;  // points into keys_
    std::string path;
    size_t parts = 0;
  };
  LocalDir local_dir_;

  // Moves: old key -> new key, and the new keys already claimed.
  std::unordered_map<uint32_t, uint32_t> remote_moves_;
  std::unordered_set<uint32_t> remote_claimed_;
  std::unordered_map<uint32_t, uint32_t> local_moves_;
  std::unordered_set<uint32_t> local_claimed_;

  Plan plan_;
};

template <class Fn>
void PlanRun::forEachBelow(std::string_view key, Fn&& fn) const {
  std::string prefix(key);
  prefix += '/';
  const std::vector<uint32_t>& all = allBytes();
  auto it = std::lower_bound(all.begin(), all.end(), prefix,
                             [this](uint32_t i, const std::string& p) { return keys_[i].key < p; });
  for (; it != all.end(); ++it) {
    std::string_view k = keys_[*it].key;
    if (k.size() < prefix.size() || k.compare(0, prefix.size(), prefix) != 0) break;
    fn(*it);
  }
}

// Whether the local file differs from what was last synced, and whether the
// server's file does (both false for folders).
bool LocalChanged(const LocalNode& l, const state::EntryView& b);
bool RemoteChanged(const RemoteNode& r, const state::EntryView& b);

}  // namespace pellix::plan::detail

#endif  // PELLIX_PLAN_PLAN_RUN_H_
