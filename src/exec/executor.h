// Executor: carries out one plan against the local folder and the server.
//
// It runs the plan's operations phase by phase (folder work before
// transfers, transfers in parallel only in their own phase, deletions after
// every transfer), turns each outcome into counts, activity entries and
// user-facing problems in a RunResult, keeps the in-memory base up to date and
// writes each operation's changes to the state store as soon as it
// finishes (batched: those that finish during one write go in the next). Transfers keep crash-recovery records in the store's journal
// and stage downloads in the hidden working folder ".pellix-tmp" inside the
// sync folder, which RecoverStaging tidies before each run.
//
// Nothing the base does not know is ever removed or overwritten locally: a
// local item that is not what the plan saw is set aside as a conflicted copy
// or left alone with a retrying problem.
//
// An Executor lives for one pass: build it, call RecoverStaging, then Run
// once, from one thread. Run uses up to `transfers` worker threads of its
// own (each upload up to `chunk_parallel` more, each large download two
// more) and joins them all before it returns. The `log` and `progress`
// callbacks are called from those threads, never under the executor's lock. The FS, Client and Store must be safe for use from several
// threads, and must outlive the Executor.
#ifndef PELLIX_EXEC_EXECUTOR_H_
#define PELLIX_EXEC_EXECUTOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fsx/fs.h"
#include "plan/model.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "state/base.h"
#include "state/store.h"

namespace pellix::exec {

// The name of the working folder directly inside the sync folder.
inline constexpr char kStagingDirName[] = ".pellix-tmp";
// The folder inside it that keeps items deleted on the server when the
// Recycle Bin (or the desktop trash) cannot take them.
inline constexpr char kRemovedDirName[] = "removed";

// What the pass gives an executor.
struct Settings {
  fsx::FS* fs = nullptr;              // required
  api::Client* client = nullptr;      // required
  // May be null: then no journal is written and base changes stay in memory.
  state::Store* store = nullptr;
  // Absolute local path of the sync folder.
  std::string root;
  // This computer's name and the pass's date ("2024-05-01"), for conflicted
  // copy names; an empty date means today's.
  std::string computer;
  std::string date;
  // Transfers at once; at least 1.
  int transfers = 3;
  // Chunks of one upload in flight at once; at least 1.
  int chunk_parallel = 2;
  // How long a file's modification time must lie in the past before it is
  // uploaded.
  std::chrono::nanoseconds stable_age = std::chrono::seconds(2);
  // The largest server file a conflict check downloads to compare contents.
  int64_t verify_download_max = int64_t{64} << 20;
  // Lifetime asked for download links, in seconds.
  int64_t signed_url_ttl = 3600;
  // The clock; null means the system clock.
  Clock* now = nullptr;
  // Receives log lines; may be empty.
  std::function<void(const std::string&)> log;
  // Called as transfer bytes move, from the transfer threads; may be empty.
  std::function<void(const plan::Progress&)> progress;
  // The path keys of the folders the selection in force now leaves out;
  // may be empty. The selection can change while a run is under way: an
  // item left out since the plan was made is neither acted on nor recorded
  // in the base, and no removal takes a folder that holds one, so a folder
  // just taken off this computer never turns into deletions on the server.
  // Called from the run's threads, never under the executor's lock.
  std::function<std::vector<std::string>()> excluded;
};

// The outcome of one run.
struct RunResult {
  int done = 0;     // operations that succeeded
  int skipped = 0;  // operations whose premise was gone; they did nothing
  int failed = 0;   // operations that failed
  // Sorted by path, then kind, equal items in the order they were added.
  std::vector<plan::Problem> problems;
  // One entry per successful operation other than kAdopt and kForget.
  std::vector<plan::Activity> activity;
  // A server error that makes further work pointless (signed out, workspace
  // gone); ok when none. It stopped the run.
  Error fatal;
  bool quota_hit = false;       // an upload was refused: storage full
  bool disk_full = false;       // a local write failed for lack of space
  int64_t quota_shortfall = 0;  // largest size among uploads refused for quota
  bool retry = false;           // some work is left for another pass soon
};

class Executor {
 public:
  explicit Executor(Settings settings);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Carries out the plan. `remote` is the snapshot the plan was made from
  // (it gives the server ids of known paths); `base` is the base the plan
  // was made from, updated in place as operations finish.
  RunResult Run(const Context& ctx, const plan::Plan& plan, const plan::RemoteSnapshot& remote,
             state::Base& base);

  // Tidies the working folder before a run: abandons the upload sessions the
  // journal names (their uploads start over), keeps staging files that a
  // download record claims and removes every other staging file. Returns how
  // many files it removed. A missing working folder is not an error.
  pellix::Result<int> RecoverStaging(const Context& ctx);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Before a plan is made from the base: an upload that an interrupted run
// completed on the server just before it stopped, without the base learning
// of it (its journal record names the content being completed), is recorded
// in the base and the store now, when the server holds that content under
// its name; the plan then sees this computer's own upload, not another
// device's change, and an edit made since goes up over it instead of into a
// conflicted copy. The records stay for RecoverStaging. Returns how many
// uploads it recorded.
pellix::Result<int> RecordCompletedUploads(state::Store& store, const plan::RemoteSnapshot& remote,
                                           state::Base& base);

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_EXECUTOR_H_
