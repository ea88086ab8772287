// The planner: a three-way comparison of the local folder, the server's tree
// and the base (the state both sides had when they last agreed) that says,
// for every path key, what has to happen so that the two sides agree again.
//
// MakePlan is a pure function: it reads its inputs, never changes them and
// performs no input or output, so any number of plans may be made at once
// from shared snapshots. Every operation carries copies of what the executor
// needs; the base entries in operations are new records, never the base's
// own.
#ifndef PELLIX_PLAN_PLAN_H_
#define PELLIX_PLAN_PLAN_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "plan/model.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "state/base.h"
#include "state/entry.h"

namespace pellix::plan {

// Settings the pass builds for each plan.
struct PlanOptions {
  // Naming rules of the local system, for names coming from the server.
  pathx::OS os = pathx::OS::kLinux;
  // What the server accepts, for names and sizes going to the server.
  pathx::ServerRules rules = pathx::DefaultServerRules();
  // For conflicted-copy names: the computer's name and the pass's local date
  // ("2024-05-01").
  std::string computer;
  std::string date;
  // Path keys of deselected folders; nothing at or below them is planned.
  std::vector<std::string> excluded;
  // Hold every deletion of this pass (first sync, partial scan, changed
  // "Deleted files" folder).
  bool no_deletes = false;
  // Path keys of deletions the user confirmed; a key also covers everything
  // below it.
  std::set<std::string> allow_remote_delete_keys;
  std::set<std::string> allow_local_trash_keys;
  // Files already deleted in the current 24-hour window; they count against
  // the deletion threshold.
  int recent_remote_deleted = 0;
  int recent_local_trashed = 0;
  // Smallest deletion threshold, and the threshold as a fraction of the
  // synced files; the larger of the two holds.
  int min_guard = 25;
  double guard_fraction = 0.2;
};

// One planned operation. Which fields a kind sets is fixed by the planner;
// all others stay empty or zero.
struct Op {
  OpKind kind = OpKind::kNone;
  // The path the operation acts on or produces.
  pathx::Path path;
  // The other path involved: the old path of a move, the local file of a
  // download or conflicted copy, the conflicted-copy path of kConflict (which
  // only reserves the name within the plan).
  pathx::Path from;
  bool is_dir = false;
  std::string id;          // server identifier of the item acted on
  std::string name;        // the name to give, or the name on the server
  std::string replace_id;  // server identifier of the version being replaced
  // A batch of server deletions: identifiers and their paths, same order.
  std::vector<std::string> ids;
  std::vector<pathx::Path> paths;
  // The local file as planned.
  int64_t size = 0;
  int64_t mtime_nano = 0;
  fsx::FileID ident;
  // The server's file as planned.
  int64_t remote_size = 0;
  int64_t remote_mtime_ms = 0;
  std::string remote_sha;
  // The base entry prepared for `path` after the operation.
  std::optional<state::Entry> base;
  // Why, in a few words; descriptive only.
  std::string reason;
  // Execution phase; filled from the kind when added as kNone.
  OpPhase phase = OpPhase::kNone;

  // Bytes the operation moves: the local size of an upload, the server size
  // of a download, the larger of the two for a comparison, else 0.
  int64_t Bytes() const;

  // Field by field (identities by their two halves).
  bool operator==(const Op& o) const;
};

// Pending work as the pass shows it.
struct PlanCounts {
  int uploads = 0;          // kUpload and kConflict
  int downloads = 0;        // kDownload and kConflict
  int64_t upload_bytes = 0;    // Size of each kUpload
  int64_t download_bytes = 0;  // RemoteSize of each kDownload
  int removals = 0;         // kRemoteDelete and kLocalTrash, one per operation
  int other = 0;            // every other kind except kAdopt and kForget

  bool operator==(const PlanCounts&) const = default;
};

// The planner's result.
struct Plan {
  std::vector<Op> ops;  // in execution order
  std::vector<Problem> problems;  // sorted by sortProblems
  // Server deletions held back for the user, byte order, and the files
  // inside them.
  std::vector<pathx::Path> held_remote_deletes;
  int held_file_count = 0;
  // Local deletions held back, byte order (a folder and each item inside it
  // are listed separately), and the files among them.
  std::vector<pathx::Path> held_local_trash;
  int held_local_file_count = 0;
  // Base entries that are files.
  int synced_files = 0;
  // Files this plan deletes on the server and moves to the local trash.
  int remote_delete_files = 0;
  int local_trash_files = 0;
  // The local snapshot's names on disk that are not NFC: the operations
  // name items by their sync paths, and the executor reaches each through
  // these names (of the item and of every folder above it).
  LocalNames local_names;

  // True when some operation changes one of the sides (is neither kAdopt nor
  // kForget).
  bool Work() const;
  PlanCounts Counts() const;
  // Nothing to carry out and nothing held.
  bool Empty() const;
};

// Compares every path key of the three states and plans what makes the two
// sides agree. Cannot fail; everything it will not do becomes a problem or a
// held deletion.
Plan MakePlan(const LocalSnapshot& local, const RemoteSnapshot& remote, const state::Base& base,
              const PlanOptions& opts);

// The largest number of identifiers in one kRemoteDelete operation (the
// server's limit per delete call).
inline constexpr size_t kRemoteDeleteBatch = 500;

}  // namespace pellix::plan

#endif  // PELLIX_PLAN_PLAN_H_
