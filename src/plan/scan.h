// The local scan: the sync folder read into a LocalSnapshot, one node per
// usable file and folder keyed by path key, with the problems met and the
// paths that must not be touched. The scan never changes anything on disk.
#ifndef PELLIX_PLAN_SCAN_H_
#define PELLIX_PLAN_SCAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plan/local_names.h"
#include "plan/model.h"
#include "plan/path_table.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::plan {

inline constexpr Sentinel kErrRootMissing{"the Pellix Files folder is not there"};
inline constexpr Sentinel kErrRootNotFolder{"the Pellix Files folder is not a folder"};

// One file or folder as found on disk.
struct LocalNode {
  pathx::Path path;  // NFC, built with Join from the parent and the listed name
  bool is_dir = false;
  int64_t size = 0;  // files only; 0 for folders
  int64_t mtime_nano = 0;
  fsx::FileID ident;
  uint32_t mode = 0;  // the mode word of the file information
  // The item's name as listed on disk when it is not the NFC form path
  // ends in (see LocalNames); empty otherwise.
  std::string raw;

  bool operator==(const LocalNode& o) const {
    return path == o.path && is_dir == o.is_dir && size == o.size && mtime_nano == o.mtime_nano &&
           ident.volume == o.ident.volume && ident.index == o.ident.index && mode == o.mode &&
           raw == o.raw;
  }
};

// A stored node's fields without copies, for readers that look at many
// nodes; the views stay valid while the snapshot is not changed.
struct LocalNodeView {
  detail::PathParts path;
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_nano = 0;
  fsx::FileID ident;
  uint32_t mode = 0;
};

// The result of one scan: nodes by path key, problems, and blocked keys.
// Built by one thread; afterwards any number of threads may read it.
//
// Nodes are kept in insertion order (the scan's walk order); KeyAt/NodeAt
// iterate them, Find looks one up by path key.
class LocalSnapshot {
 public:
  LocalSnapshot() = default;
  LocalSnapshot(LocalSnapshot&&) = default;
  LocalSnapshot& operator=(LocalSnapshot&&) = default;

  // Stores the node under Fold(node.path), replacing a node with that key,
  // and its name on disk when that is not its NFC form.
  void Add(const LocalNode& node);
  // Records Fold(p) as blocked: neither it nor anything below it is synced.
  void Block(std::string_view p);
  // True when the key is blocked or lies below a blocked key.
  bool Blocked(std::string_view key) const { return blocked_.Covers(key); }
  // The blocked keys, sorted.
  std::vector<std::string> BlockedPaths() const { return blocked_.Keys(); }
  // The number of file (not folder) nodes.
  size_t Files() const { return files_; }

  size_t Size() const { return table_.Size(); }
  bool Has(std::string_view key) const { return table_.Find(key) != detail::PathTable::kNone; }
  // The node with this path key.
  std::optional<LocalNode> Find(std::string_view key) const;
  // The node of a Path (looked up by Fold(p)).
  std::optional<LocalNode> Get(std::string_view p) const;
  // Iteration in insertion order, i < Size().
  std::string KeyAt(size_t i) const { return table_.KeyAt(static_cast<uint32_t>(i)); }
  LocalNode NodeAt(size_t i) const;
  // KeyAt into out, reusing its storage; NodeAt without copies.
  void KeyInto(size_t i, std::string& out) const { table_.KeyInto(static_cast<uint32_t>(i), out); }
  LocalNodeView ViewAt(size_t i) const;
  // Every key, in insertion order.
  std::vector<std::string> Keys() const;

  // The names on disk of the nodes whose names are not in NFC form: what
  // reaches each node on disk (LocalNames::OnDisk).
  const LocalNames& Names() const { return names_; }

  // Bytes held by the node storage, for the benchmark's figures.
  size_t MemoryBytes() const;

  std::vector<Problem> problems;
  // Some part of the folder was unreadable, or the scan stopped early: the
  // pass holds back every deletion.
  bool partial = false;

 private:
  friend class Scanner;
  struct Data {
    int64_t size;
    int64_t mtime_nano;
    uint64_t volume;
    uint64_t index;
    uint32_t mode;
    bool is_dir;
  };
  void put(uint32_t dir, std::string_view name, std::string_view fold, const LocalNode& n);

  detail::PathTable table_;
  std::vector<Data> data_;
  detail::BlockedSet blocked_;
  LocalNames names_;
  size_t files_ = 0;
};

// What a scan covers.
struct ScanOptions {
  // Path keys of deselected folders: recorded, never listed (empty entries
  // are ignored).
  std::vector<std::string> excluded;
  // Folders whose Path has this many components are recorded but not
  // entered.
  int max_depth = 64;
  // The most entries (files and folders together) the snapshot may hold.
  int64_t max_files = 2'000'000;
  // Helper threads that list and examine folders ahead of the walk; 0 or 1
  // walks on the calling thread alone. The result does not depend on it.
  int workers = DefaultScanWorkers();

  static int DefaultScanWorkers();
};

// Reads the folder at `root` (absolute) through fs. Fails only for the root
// (kErrRootMissing, kErrRootNotFolder or the root's own status error) and
// when ctx ends (its error; no snapshot then): everything below the root
// becomes a problem.
Result<LocalSnapshot> Scan(const Context& ctx, fsx::FS& fs, const std::string& root,
                           const ScanOptions& opts);

// The node for one path, examined without following links; no node (and no
// error) when it does not exist or is a link or special file.
Result<std::optional<LocalNode>> StatNode(fsx::FS& fs, const std::string& root,
                                          std::string_view p);
// StatNode for p, examined at the absolute path abs: where p's names on
// disk are not its NFC form (LocalNames), the caller resolves them.
Result<std::optional<LocalNode>> StatNodeAt(fsx::FS& fs, const std::string& abs,
                                            std::string_view p);

// User wording of a folder listing failure.
std::string readDirMessage(const Error& err);
}  // namespace pellix::plan

#endif  // PELLIX_PLAN_SCAN_H_
