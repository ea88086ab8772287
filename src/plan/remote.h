// The remote snapshot: the server's flat item list turned into nodes keyed
// by path key, walked down from the top of the workspace.
#ifndef PELLIX_PLAN_REMOTE_H_
#define PELLIX_PLAN_REMOTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/types.h"
#include "plan/model.h"
#include "plan/path_table.h"
#include "pathx/path.h"

namespace pellix::plan {

// One item of the server's tree.
struct RemoteNode {
  pathx::Path path;  // below the workspace top, NFC
  bool is_dir = false;
  std::string id;
  std::string parent_id;  // empty at the top
  std::string name;       // NFC
  int64_t size = 0;
  int64_t mtime_ms = 0;
  std::string sha;  // the server's SHA-256 as text; empty when none
  int64_t created = 0;
  bool operator==(const RemoteNode&) const = default;
};

// A stored node's fields without copies, for readers that look at many
// nodes; the views stay valid while the snapshot is not changed.
struct RemoteNodeView {
  detail::PathParts path;
  bool is_dir = false;
  std::string_view id;
  std::string_view parent_id;
  std::string_view name;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  int64_t created = 0;
  // The hash is kept as 32 bytes when it is 64 lower-case hex digits, else
  // as its text; ShaIs compares either with a RemoteNode's sha text.
  const uint8_t* sha_bytes = nullptr;
  std::string_view sha_text;
  bool ShaIs(std::string_view sha) const;
};

// An item to rename on the server because its name differs from a sibling's
// only in case or normalization.
struct DedupeRename {
  std::string id;
  pathx::Path path;  // its current Path (same key as the sibling's)
  std::string new_name;
  bool operator==(const DedupeRename&) const = default;
};

// Built once, then only read: any number of threads may share it.
//
// Nodes are kept in walk order; KeyAt/NodeAt iterate them, Find/Get look one
// up by key or Path, FindByID by server identifier.
class RemoteSnapshot {
 public:
  RemoteSnapshot() = default;
  RemoteSnapshot(RemoteSnapshot&&) = default;
  RemoteSnapshot& operator=(RemoteSnapshot&&) = default;

  // Stores the node under Fold(node.path) and under its id, replacing a node
  // with that key. BuildRemote uses it; so may tests.
  void Add(const RemoteNode& node);
  // Records Fold(p) as blocked: neither it nor anything below it is synced.
  void Block(std::string_view p);
  bool Blocked(std::string_view key) const { return blocked_.Covers(key); }
  std::vector<std::string> BlockedPaths() const { return blocked_.Keys(); }

  size_t Size() const { return table_.Size(); }
  bool Has(std::string_view key) const { return table_.Find(key) != detail::PathTable::kNone; }
  // The node of a Path, looked up by Fold(p).
  std::optional<RemoteNode> Get(std::string_view p) const;
  // The node with this path key.
  std::optional<RemoteNode> Find(std::string_view key) const;
  std::optional<RemoteNode> FindByID(std::string_view id) const;
  std::string KeyAt(size_t i) const { return table_.KeyAt(static_cast<uint32_t>(i)); }
  RemoteNode NodeAt(size_t i) const;
  // KeyAt into out, reusing its storage; NodeAt without copies.
  void KeyInto(size_t i, std::string& out) const { table_.KeyInto(static_cast<uint32_t>(i), out); }
  RemoteNodeView ViewAt(size_t i) const;
  // The position of the node FindByID finds, or kNoIndex.
  static constexpr size_t kNoIndex = SIZE_MAX;
  size_t IndexOfID(std::string_view id) const;
  std::vector<std::string> Keys() const;

  size_t MemoryBytes() const;

  // Whether the server holds an item with this identifier that this
  // computer cannot hold now: its name (or a folder's above it) is refused
  // here or clashes with a sibling's, or its size is impossible. Such an
  // item is still on the server, so the planner never takes its absence
  // from the snapshot for a deletion.
  bool Refused(std::string_view id) const { return refused_.count(std::string(id)) != 0; }
  // The Path of the refused item (for an item inside a refused folder: the
  // folder's); empty when the id is not refused.
  std::string RefusedPath(std::string_view id) const;
  // Records id as refused at path (BuildRemote does; so may tests).
  void Refuse(std::string_view id, std::string_view path);

  std::string fingerprint;
  std::string workspace_id;
  std::string trash_id;  // empty when the tree's trash folder is unusable
  std::vector<DedupeRename> dedupe;
  std::vector<Problem> problems;

 private:
  friend class RemoteBuilder;
  struct Data {
    int64_t size;
    int64_t mtime_ms;
    int64_t created;
    uint8_t sha[32];  // binary hash, or (off, len) of the text when kShaText
    uint32_t id_off;
    uint32_t id_len;
    uint8_t flags;
  };
  static constexpr uint8_t kDir = 1, kSha = 2, kShaText = 4, kOwnParent = 8;
  // Siblings share their parent id, so it is kept once per folder: the id of
  // the first node stored in it. A node with another parent id (only ever
  // from Add) keeps its own in own_parent_.
  struct Span {
    uint32_t off;
    uint32_t len;
  };
  // A node's fields without owned copies, as BuildRemote has them.
  struct Fields {
    bool is_dir;
    std::string_view id, parent_id, sha;
    int64_t size, mtime_ms, created;
  };
  // new_id: the caller knows no stored node has this id.
  void put(uint32_t dir, std::string_view name, std::string_view fold, const Fields& n, bool new_id);
  uint32_t findID(std::string_view id) const;

  detail::PathTable table_;
  std::vector<Data> data_;
  std::vector<Span> dir_parent_;  // by folder number; len UINT32_MAX: unset
  std::unordered_map<uint32_t, Span> own_parent_;
  detail::HashIndex by_id_;
  detail::BlockedSet blocked_;
  std::unordered_map<std::string, std::string> refused_;  // id -> refused Path
};

// The snapshot of a tree for a system with these naming rules. Never fails:
// everything wrong with single items becomes a problem.
RemoteSnapshot BuildRemote(const api::Tree& tree, pathx::OS os);

// The first of DedupName(name, 2) .. DedupName(name, 9999) whose FoldName is
// not in taken; DedupName(name, 10000) when all are.
std::string dedupeAgainst(std::string_view name, const std::unordered_set<std::string>& taken);

}  // namespace pellix::plan

#endif  // PELLIX_PLAN_REMOTE_H_
