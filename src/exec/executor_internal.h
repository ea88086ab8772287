// The executor's working state and the helpers its operations share. Only
// the executor's own files and tests include this.
#ifndef PELLIX_EXEC_EXECUTOR_INTERNAL_H_
#define PELLIX_EXEC_EXECUTOR_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "exec/executor.h"
#include "exec/ledger.h"
#include "exec/safe_path.h"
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

class Executor::Impl {
 public:
  explicit Impl(Settings s);

  RunResult run(const Context& ctx, const plan::Plan& plan, const plan::RemoteSnapshot& remote,
             state::Base& base);
  Res<int> recoverStaging(const Context& ctx);

  // --- core (executor.cc) ----------------------------------------------
  Error one(const Context& ctx, const plan::Op& op);
  Error dispatch(const Context& ctx, const plan::Op& op);
  void runParallel(const Context& ctx, const std::vector<const plan::Op*>& group);
  // Gives up the calling transfer's slot in a parallel group (no-op
  // elsewhere, and when already given up): an upload waiting for its
  // confirming read moves no bytes, and the uploads that start in its place
  // may be ready in time to share that read.
  void releaseSlot();
  // The workers of the calling thread's parallel group; 1 outside one.
  int groupWorkers() const;
  void record(const Error& err, const plan::Op& op);
  void classify(const Error& err, const plan::Op& op) PELLIX_REQUIRES(mu_);
  // Writes every base change recorded so far.
  void flush();
  // Hands base changes to the ledger: those of an operation running on
  // this thread wait for its end, so that it reaches the store whole.
  void note(std::vector<state::BaseChange> changes);
  void saveFailed(const Error& err);
  // Removes a journal record together with the base changes of the
  // operation running on this thread.
  void dropJournalWithBase(const std::string& id);
  bool stopped(const Context& ctx);

  void put(const state::Entry& e);
  void drop(const std::string& key);
  void dropUnder(const std::string& key);
  void rebase(std::string_view from, std::string_view to);
  Res<std::string> parentID(std::string_view path);
  std::string idOf(std::string_view path);
  void setID(std::string_view path, const std::string& id);
  void forgetID(std::string_view path);
  std::optional<state::Entry> baseGet(const std::string& key);
  std::vector<std::pair<std::string, state::Entry>> baseUnder(const std::string& key);
  void addProblem(plan::Problem p);

  Error ensureStaging();
  std::string stagingDir() const;
  std::string removedDir() const;
  std::string conflictDate() const;
  TimePoint now() const;
  void logf(const std::string& line) const;
  // The absolute path of the item at a sync path, through its names on
  // disk (and those of the folders above it); a name this run does not know
  // otherwise is its NFC form, which is what a new item is given.
  std::string abs(std::string_view path) const;
  // The absolute path a rename gives an item moved to path: the folders
  // above it by their names on disk, its own name as path holds it.
  std::string absNew(std::string_view path) const;
  // The sync path's relative path on disk (LocalNames::OnDisk).
  std::string onDisk(std::string_view path) const;
  // StatNode of the item at a sync path, reached through its names on disk.
  Res<std::optional<plan::LocalNode>> stat(std::string_view path) const;
  // After this run renamed the item at from to to (which gives it to's
  // name), or removed it from its place: its names on disk follow.
  void nameMoved(std::string_view from, std::string_view to);
  void nameGone(std::string_view path);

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

  // --- journal (journal.cc) --------------------------------------------
  void addJournal(state::JournalRecord rec);
  void delJournal(const std::string& id);
  // The absolute path of a record's item, found without a scan (see
  // journal.cc).
  std::string listedAbs(std::string_view path);
  // A record RecoverStaging left in the journal for a later attempt.
  bool recordedBefore(const std::string& id);
  // Removes the part-files RecoverStaging kept that no operation of the
  // plan will resume, with their records.
  void dropUnclaimedDownloads(const plan::Plan& plan);

  // --- operations (ops.cc) ---------------------------------------------
  Error remoteRename(const Context& ctx, const plan::Op& op);
  Error remoteMove(const Context& ctx, const plan::Op& op);
  Error remoteMkdir(const Context& ctx, const plan::Op& op);
  Error remoteDelete(const Context& ctx, const plan::Op& op);
  Error localMkdir(const Context& ctx, const plan::Op& op);
  Error localMove(const Context& ctx, const plan::Op& op);
  Error localTrash(const Context& ctx, const plan::Op& op);
  Error keepInsteadOfDeleting(const std::string& local, std::string_view path);
  Error conflictRename(const Context& ctx, const plan::Op& op);
  Error adopt(const Context& ctx, const plan::Op& op);
  Error forget(const plan::Op& op);
  // After a server change failed in a way that may hide its success, the
  // server's tree says whether it took effect. Every read also brings the
  // versions replacing uploads wait on up to date (noteTree).
  Res<api::Tree> freshTree(const Context& ctx);

  // --- uploads (upload.cc) ---------------------------------------------
  Error upload(const Context& ctx, const plan::Op& op);
  Res<api::UploadResult> uploadChunked(const Context& ctx, const plan::LocalNode& file,
                                       const std::string& parent_id, int64_t mtime_ms,
                                       const plan::Op& op);
  // The file an upload completion made, found in a fresh tree by its
  // content hash (and the file it replaced, or its folder and name).
  std::optional<api::UploadResult> completedInTree(const Context& ctx, const std::string& parent_id,
                                                   const plan::Op& op, const std::string& sha);
  Res<std::string> sendChunks(const Context& ctx, const plan::LocalNode& file,
                              const api::UploadSession& session, const plan::Op& op);
  Res<std::string> hashFile(const Context& ctx, std::string_view path);
  Res<std::string> hashPath(const Context& ctx, const std::string& abs_path);
  Res<bool> unchangedSince(const plan::LocalNode& file, const plan::Op& op);
  std::string lastSHA(std::string_view path);
  void setLastSHA(std::string_view path, const std::string& sha);
  bool knownSession(const std::string& key);
  void rememberSession(const std::string& key);
  void forgetSession(const std::string& key);
  state::Entry fileEntry(std::string_view path, const std::string& id,
                         const std::string& parent_id, const std::string& name,
                         const plan::LocalNode& file, int64_t remote_mtime_ms,
                         const std::string& remote_sha, const std::string& synced_sha);

  // --- the server versions replacing uploads depend on (remote_check.cc) --
  // The server replaces a file in place by its id and cannot be told "only
  // if it still holds the version I saw", so before a replacing upload
  // completes, a tree read begun after the upload asked confirms that the
  // file is still the version the plan saw. Uploads asking while a read is
  // under way share the next one; each read offers the fingerprint of the
  // newest tree seen, so a quiet server answers "unchanged". ok when the
  // version is the planned one; kErrSkipped with a retrying problem when
  // another device changed or removed it (the next pass keeps both).
  Error confirmReplaced(const Context& ctx, const plan::Op& op);
  // Numbers a tree read about to start.
  uint64_t beginTreeRead();
  // Records what read `seq`, which offered fingerprint `sent`, found.
  void noteTree(uint64_t seq, const std::string& sent, const api::Tree& tree);
  void watchReplaced(const plan::Plan& plan, const plan::RemoteSnapshot& remote);

  // --- downloads and conflicts (download.cc) ---------------------------
  Error download(const Context& ctx, const plan::Op& op);
  std::string stagingName(const plan::Op& op) const;
  Res<std::string> fetch(const Context& ctx, const std::string& staging, const plan::Op& op);
  Res<std::string> fetchOnce(const Context& ctx, const std::string& staging,
                             const std::string& link, int64_t present, const plan::Op& op);
  Error promote(const std::string& staging, const std::string& hash, const plan::Op& op);
  Error keepLocalAsConflict(std::string_view path);
  // Before the folders above path are made: kErrSkipped when one of them is
  // missing while its parent holds a name that differs from it only in
  // letter case (see download.cc).
  Error parentsNotRespelled(std::string_view path);
  // Before a new item takes the name `path` (from: the item moved there, if
  // any): kErrSkipped when a sibling whose name the disk lets stand beside
  // it though it has its key (another letter case on a disk that tells case
  // apart, another normalization on every disk) has appeared since the
  // scan — the user made it during the pass — so that the two never stand
  // side by side as one item to the engine. notePlaced records, after this
  // run put an item at `path` (moved from `from`, if so), the folder's new
  // time and names (see download.cc).
  Error noCaseTwin(std::string_view path, std::string_view from = {});
  void notePlaced(std::string_view path, std::string_view from = {});
  // Whether the disk would let a twin of path's name stand beside it.
  bool twinsPossible(std::string_view path) const;
  // Runs `put`, which places a new item at `path` (moved from `from`, if
  // so), between noCaseTwin and notePlaced, one placement at a time: this
  // run's own placements then never hide another's change of a folder's
  // time. Where no twin is possible, just `put`.
  Error placeNew(std::string_view path, std::string_view from, const std::function<Error()>& put);
  // A free name for a kept copy in the local folder dir, starting from name
  // (fsx::UniqueSibling), free also in letter case (see download.cc).
  Res<std::string> freeSibling(const std::string& dir, const std::string& name);
  Error conflict(const Context& ctx, const plan::Op& op);
  Res<std::pair<bool, std::string>> sameAsRemote(const Context& ctx, const plan::Op& op);

  // Whether the selection in force now (Settings::excluded) leaves out a
  // path; for an operation, any path it touches, or for a removal also
  // anything below the item it removes.
  bool leftOut(std::string_view path) const;
  bool leftOut(const plan::Op& op) const;

  Settings s_;
  // The working folder was made (and checked) in this run.
  std::atomic<bool> staging_ready_{false};

  std::mutex mu_;
  std::unordered_map<std::string, std::string> ids_ PELLIX_GUARDED_BY(mu_);
  state::Base* base_ PELLIX_GUARDED_BY(mu_) = nullptr;
  std::unordered_map<std::string, std::string> uploaded_sha_ PELLIX_GUARDED_BY(mu_);
  std::set<std::string> sessions_ PELLIX_GUARDED_BY(mu_);
  // Writes the base changes of finished operations; made by run.
  std::unique_ptr<Ledger> ledger_;
  RunResult res_ PELLIX_GUARDED_BY(mu_);
  std::set<std::string> kept_records_ PELLIX_GUARDED_BY(mu_);
  // The names in local folders (absolute) as this run last listed them,
  // with their own placements added, and the folder's modification time
  // then: an unchanged time means nobody else has changed a name since.
  struct KnownDir {
    int64_t mtime = 0;
    std::unordered_map<std::string, std::vector<std::string>> names;  // key -> names
  };
  std::unordered_map<std::string, KnownDir> known_dirs_ PELLIX_GUARDED_BY(mu_);
  std::mutex place_mu_;  // held by placeNew
  // The plan's names on disk, kept up to date as this run moves items.
  mutable std::mutex names_mu_;
  plan::LocalNames names_ PELLIX_GUARDED_BY(names_mu_);
  // The slots of the parallel group running now; null outside one.
  struct Slots;
  std::atomic<Slots*> slots_{nullptr};

  // A server file's version as the newest tree read saw it.
  struct RemoteVersion {
    bool present = true;
    bool is_dir = false;
    int64_t size = 0;
    int64_t mtime_ms = 0;
    std::string sha;
  };
  // Guards the members below; never held across a server call.
  std::mutex tree_mu_;
  std::condition_variable_any tree_cv_;
  uint64_t reads_started_ PELLIX_GUARDED_BY(tree_mu_) = 0;
  // The read that `versions_` and `known_fp_` come from (or that found them
  // unchanged); 0 for the plan's snapshot.
  uint64_t versions_seq_ PELLIX_GUARDED_BY(tree_mu_) = 0;
  std::string known_fp_ PELLIX_GUARDED_BY(tree_mu_);
  // The server files the plan's uploads replace, by id.
  std::unordered_map<std::string, RemoteVersion> versions_ PELLIX_GUARDED_BY(tree_mu_);
  // A confirming read is being gathered or is under way.
  bool check_busy_ PELLIX_GUARDED_BY(tree_mu_) = false;
  int check_waiting_ PELLIX_GUARDED_BY(tree_mu_) = 0;    // uploads waiting for a confirming read
  std::chrono::steady_clock::duration last_read_ PELLIX_GUARDED_BY(tree_mu_){};
  // The confirming read to make, for the reader thread: its number, the
  // fingerprint it offers and the context of the upload that asked.
  bool read_posted_ PELLIX_GUARDED_BY(tree_mu_) = false;
  uint64_t read_seq_ PELLIX_GUARDED_BY(tree_mu_) = 0;
  std::string read_sent_ PELLIX_GUARDED_BY(tree_mu_);
  std::optional<Context> read_ctx_ PELLIX_GUARDED_BY(tree_mu_);
  uint64_t check_err_seq_ PELLIX_GUARDED_BY(tree_mu_) = 0;  // the last confirming read that failed
  Error check_err_ PELLIX_GUARDED_BY(tree_mu_);
  // Makes the confirming reads, all on one thread: a tree answer is large,
  // and were every worker to decode one in its turn, each would keep a heap
  // of that size. Started by the first read of a run, stopped at its end;
  // declared last, so it stops before the members it uses go.
  std::jthread reader_;
  void readLoop(std::stop_token stop);
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_EXECUTOR_INTERNAL_H_
