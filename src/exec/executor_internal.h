// The executor's working state and the helpers its operations share. Only
// the executor's own files and tests include this.
#ifndef PELLIX_EXEC_EXECUTOR_INTERNAL_H_
#define PELLIX_EXEC_EXECUTOR_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "exec/base_ledger.h"
#include "exec/confirming_reader.h"
#include "exec/executor.h"
#include "exec/folder_names.h"
#include "exec/placement_guard.h"
#include "exec/remote_ids.h"
#include "exec/safe_path.h"
#include "exec/transfer_slots.h"
#include "plan/scan.h"

namespace pellix::exec {

using plan::TimePoint;

template <class T>
using Res = pellix::Result<T>;

// An operation whose premise is gone (the file changed since the scan, the
// item vanished, the target appeared). Counted, never shown.
inline constexpr Sentinel kErrSkipped{"skipped"};

// A local write refused because something in the way is a link, a special
// item or not a folder (see safe_path.h).
Error pathNotSafe(std::string at, std::string why, NotSafeReason reason);

inline constexpr int64_t kMiB = 1 << 20;
inline constexpr int64_t kMaxRemoteSize = int64_t{1} << 50;
inline constexpr int64_t kDownloadSpare = 8 * kMiB;
inline constexpr int kFetchAttempts = 3;
// Uploads that may wait for a confirming read beside the running transfers.
// (Each is a worker thread; their completions go out together once their
// read has answered.)
inline constexpr int kMaxWaitingUploads = 12;
// Transfers up to this size keep no journal record (see fetch, uploadChunked).
inline constexpr int64_t kSmallTransfer = kMiB;

// Lower-case hex SHA-256 of nothing.
inline constexpr char kEmptySHA[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The staging file name of a download of `id` to the path with this key:
// "dl-" + 16 hex digits + ".part", the same for every attempt.
std::string StagingName(std::string_view key, std::string_view id);

// The operations that are not file transfers (ops.cc): renames, moves,
// folder creations and deletions on the server; folder creations, moves,
// conflicted copies and moves to the trash in the local folder; and the two
// base-only operations. They reach the run's shared parts through its
// Impl; safe from the run's threads.
class Operations {
 public:
  explicit Operations(Executor::Impl& run) : run_(run) {}
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  Error RemoteRename(const Context& ctx, const plan::Op& op);
  Error RemoteMove(const Context& ctx, const plan::Op& op);
  Error RemoteMkdir(const Context& ctx, const plan::Op& op);
  Error RemoteDelete(const Context& ctx, const plan::Op& op);
  Error LocalMkdir(const Context& ctx, const plan::Op& op);
  Error LocalMove(const Context& ctx, const plan::Op& op);
  Error LocalTrash(const Context& ctx, const plan::Op& op);
  Error ConflictRename(const Context& ctx, const plan::Op& op);
  Error Adopt(const Context& ctx, const plan::Op& op);
  Error Forget(const plan::Op& op);

 private:
  Error keepInsteadOfDeleting(const std::string& local, std::string_view path);

  Executor::Impl& run_;
};

// Uploads (upload.cc, remote_check.cc): a local file sent to the server,
// as a zero-byte file in one request or through a chunked session. Safe
// from the run's threads.
class Uploads {
 public:
  explicit Uploads(Executor::Impl& run) : run_(run) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // `slot` is the transfer slot the upload runs in; it is given up while
  // the upload waits for a confirming read.
  Error Upload(const Context& ctx, const plan::Op& op, Slot& slot);

 private:
  Res<api::UploadResult> uploadChunked(const Context& ctx, const plan::LocalNode& file,
                                       const std::string& parent_id, int64_t mtime_ms,
                                       const plan::Op& op, Slot& slot);
  // The file an upload completion made, found in a fresh tree by its
  // content hash (and the file it replaced, or its folder and name).
  std::optional<api::UploadResult> completedInTree(const Context& ctx, const std::string& parent_id,
                                                   const plan::Op& op, const std::string& sha);
  Res<std::string> sendChunks(const Context& ctx, const plan::LocalNode& file,
                              const api::UploadSession& session, const plan::Op& op);
  Res<bool> unchangedSince(const plan::LocalNode& file, const plan::Op& op);
  // Before a replacing upload completes: ok when the file it replaces is
  // still the version the plan saw (ConfirmingReader::Confirm); kErrSkipped
  // with a retrying problem when another device changed or removed it (the
  // next pass keeps both).
  Error confirmReplaced(const Context& ctx, const plan::Op& op, Slot& slot);
  std::string lastSHA(std::string_view path);
  void setLastSHA(std::string_view path, const std::string& sha);
  bool knownSession(const std::string& key);
  void rememberSession(const std::string& key);
  void forgetSession(const std::string& key);

  Executor::Impl& run_;
  Mutex mu_;
  std::unordered_map<std::string, std::string> uploaded_sha_ PELLIX_GUARDED_BY(mu_);
  // The upload sessions this executor opened.
  std::set<std::string> sessions_ PELLIX_GUARDED_BY(mu_);
};

// Downloads and conflicts (download.cc): the server's file fetched into a
// staging file in the working folder and moved into place without ever
// replacing anything. Safe from the run's threads.
class Downloads {
 public:
  explicit Downloads(Executor::Impl& run) : run_(run) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  Error Download(const Context& ctx, const plan::Op& op);
  Error Conflict(const Context& ctx, const plan::Op& op);

 private:
  Res<std::string> fetch(const Context& ctx, const std::string& staging, const plan::Op& op);
  Res<std::string> fetchOnce(const Context& ctx, const std::string& staging,
                             const std::string& link, int64_t present, const plan::Op& op);
  Error promote(const std::string& staging, const std::string& hash, const plan::Op& op);
  Error keepLocalAsConflict(std::string_view path);
  Res<std::pair<bool, std::string>> sameAsRemote(const Context& ctx, const plan::Op& op);

  Executor::Impl& run_;
};

// The recovery journal of transfers (journal.cc) and the tidying of the
// working folder before a run. Safe from the run's threads.
class Journal {
 public:
  explicit Journal(Executor::Impl& run) : run_(run) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Executor::RecoverStaging.
  Res<int> RecoverStaging(const Context& ctx);
  void Add(state::JournalRecord rec);
  void Del(const std::string& id);
  // A record RecoverStaging left in the journal for a later attempt.
  bool RecordedBefore(const std::string& id);
  // Removes the part-files RecoverStaging kept that no operation of the
  // plan will resume, with their records.
  void DropUnclaimedDownloads(const plan::Plan& plan);

 private:
  // The absolute path of a record's item, found without a scan (see
  // journal.cc).
  std::string listedAbs(std::string_view path);
  bool promotedHere(const Context& ctx, const state::JournalRecord& r, const std::string& local);

  Executor::Impl& run_;
  Mutex mu_;
  std::set<std::string> kept_records_ PELLIX_GUARDED_BY(mu_);
};

class Executor::Impl {
 public:
  explicit Impl(Settings s);

  RunResult run(const Context& ctx, const plan::Plan& plan, const plan::RemoteSnapshot& remote,
                state::Base& base);

  // --- core (executor.cc) ----------------------------------------------
  // One operation; `slot` is the transfer slot it runs in (one of no group
  // outside a parallel group).
  Error one(const Context& ctx, const plan::Op& op, Slot& slot);
  Error dispatch(const Context& ctx, const plan::Op& op, Slot& slot);
  void runParallel(const Context& ctx, const std::vector<const plan::Op*>& group);
  void record(const Error& err, const plan::Op& op);
  void classify(const Error& err, const plan::Op& op) PELLIX_REQUIRES(mu_);
  void saveFailed(const Error& err);
  bool stopped(const Context& ctx);

  void addProblem(plan::Problem p);

  Error ensureStaging();
  std::string stagingDir() const;
  std::string removedDir() const;
  std::string conflictDate() const;
  TimePoint now() const;
  void logf(const std::string& line) const;

  // --- safe paths (safe_path.cc) ---------------------------------------
  Error safeUnder(std::string_view path, bool all_folders);
  Error safeLeaf(std::string_view path);
  Error safeAbsDir(const std::string& dir);
  // The item at path is still the one the plan saw: a file of that size,
  // time and (when both are known) identity, or a folder when is_dir.
  // errSkipped with a retrying problem otherwise; ok when it matches;
  // kErrSkipped without a problem when nothing is there.
  Error checkSame(std::string_view path, bool is_dir, int64_t size, int64_t mtime_nano,
                  const fsx::FileID& ident);
  void changedProblem(std::string_view path);

  // After a server change failed in a way that may hide its success, the
  // server's tree says whether it took effect. Every read also brings the
  // versions replacing uploads wait on up to date.
  Res<api::Tree> freshTree(const Context& ctx);

  Res<std::string> hashFile(const Context& ctx, std::string_view path);
  Res<std::string> hashPath(const Context& ctx, const std::string& abs_path);
  state::Entry fileEntry(std::string_view path, const std::string& id,
                         const std::string& parent_id, const std::string& name,
                         const plan::LocalNode& file, int64_t remote_mtime_ms,
                         const std::string& remote_sha, const std::string& synced_sha);

  // The staging file name of a download (StagingName).
  std::string stagingName(const plan::Op& op) const;

  // Whether the selection in force now (Settings::excluded) leaves out a
  // path; for an operation, any path it touches, or for a removal also
  // anything below the item it removes.
  bool leftOut(std::string_view path) const;
  bool leftOut(const plan::Op& op) const;

  Settings s_;
  // The working folder was made (and checked) in this run.
  std::atomic<bool> staging_ready_{false};

  Mutex mu_;
  RunResult res_ PELLIX_GUARDED_BY(mu_);
  // The plan's names on disk, kept up to date as this run moves items.
  FolderNames names_{s_.fs, s_.root};
  PlacementGuard guard_{s_.fs, names_};
  // The base and its way to the store during a run; made by run.
  std::unique_ptr<BaseLedger> ledger_;
  RemoteIds ids_;
  Journal journal_{*this};
  Operations ops_{*this};
  Uploads uploads_{*this};
  Downloads downloads_{*this};
  // Declared last: its reading thread stops before the members above go.
  ConfirmingReader reader_{s_.client};
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_EXECUTOR_INTERNAL_H_
