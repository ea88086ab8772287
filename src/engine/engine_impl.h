// The engine's state and the work behind its public operations. Engine
// forwards each operation here; only the engine's own files and its tests
// include this header.
//
// Thread-safety: as Engine's. mu_ guards the state below it and is never held
// while the engine calls the state database, the server, the file system,
// the credential store, the log or a subscriber.
#ifndef PELLIX_ENGINE_ENGINE_IMPL_H_
#define PELLIX_ENGINE_ENGINE_IMPL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/backoff.h"
#include "engine/engine.h"
#include "engine/held.h"
#include "engine/lists.h"
#include "engine/pass_stop.h"
#include "exec/executor.h"
#include "pathx/path.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "secret/secret.h"
#include "state/store.h"
#include "update/update.h"

namespace pellix::engine {

class Engine::Impl {
 public:
  explicit Impl(Config config);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The public operations, as Engine documents them.
  Error Start(const Context& ctx);
  Error StartIdle(const Context& ctx);
  Error Close();
  plan::Status Status() const;
  Subscription Subscribe();
  std::vector<plan::Problem> Problems();
  std::vector<plan::Activity> RecentActivity() const;
  void SyncNow();
  Error Pause();
  Error Resume();
  bool Paused() const;
  Error SignIn(const Context& ctx);
  Error AdoptSignIn(const Context& ctx, const api::SignInResult& result);
  Error SignOut(const Context& ctx);
  Result<std::vector<plan::Folder>> Folders() const;
  Error SetSelected(const std::string& text, bool selected);
  Error SetRoot(const std::string& path);
  std::string Root() const;
  Error ResolveHeldDeletes(bool confirm);

 private:
  friend struct EngineTestPeer;

  // --- lifecycle (engine.cc) ---
  Error start(const Context& ctx, bool run_loop);
  void secureConfigDir();
  // Drops the warning about settings files that were shortcuts once none
  // of them is one any more.
  void recheckSettingsFiles();
  void setMessage(plan::State state, plan::Attention attention, const std::string& message);
  void publish();
  plan::Status statusLocked() const PELLIX_REQUIRES(mu_);
  void addProblem(const std::string& path, plan::ProblemKind kind, const std::string& message,
                  bool retrying);
  void addActivity(const std::vector<plan::Activity>& list);
  // Adds a watcher notice now and to every later pass's problems.
  void addWatchNotice(const std::string& message);
  // Writes the newest activity into the metadata, for the next start.
  void keepActivity();
  void kick();
  void requestScanLocked() PELLIX_REQUIRES(mu_);
  Error saveMeta(const std::function<void(state::Meta&)>& change);
  Clock::TimePoint now() const;
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void onProgress(const plan::Progress& progress);
  std::string statePath() const;

  // --- sign-in and marker (marker.cc) ---
  Error loadToken();
  struct MarkerVerdict {
    plan::Attention word = plan::Attention::kNone;
    std::string message;
    bool refused() const { return !message.empty(); }
  };
  Result<MarkerVerdict> checkMarker(int base_files);
  std::string tokenKey(const std::string& email) const;

  // --- loop and pass (loop.cc, pass.cc) ---
  void loop(const Context& ctx);
  // One sync pass: its steps in order, until one stops it.
  void pass(const Context& ctx);
  // What one pass works on; defined in pass.cc.
  struct PassRun;
  // The pass's steps. Each returns std::nullopt to go on or the stop that
  // ends the pass; endPass turns the stop into status.
  Step takeCopies(PassRun& run);
  Step connect(PassRun& run);
  Step loadBase(PassRun& run);
  Step makeFreshFolder(PassRun& run);
  Step checkFolderMarker(PassRun& run);
  Step fetchRules(PassRun& run);
  Step readServerTree(PassRun& run);
  Step checkWorkspace(PassRun& run);
  Step checkTrashFolder(PassRun& run);
  Step useRemoteSnapshot(PassRun& run);
  Step rememberTrash(PassRun& run);
  Step scanLocal(PassRun& run);
  Step adoptCompletedUploads(PassRun& run);
  Step planChanges(PassRun& run);
  Step showPlan(PassRun& run);
  Step holdDeletions(PassRun& run);
  Step finishIfNothingToDo(PassRun& run);
  Step carryOut(PassRun& run);
  Step recordOutcome(PassRun& run);
  void endPass(const PassRun& run, const PassStop& stop);
  void putBaseBack(PassRun& run);
  bool commandCame(const PassRun& run) const;
  Step stopForCommand(const PassRun& run, const char* step) const;
  bool rootMoved(const PassRun& run) const;
  exec::Settings executorSettings(const PassRun& run);
  void tidy(const PassRun& run, exec::Executor& executor);
  static int countFiles(const state::Base& base);
  Result<std::shared_ptr<api::Client>> clientFor();
  void onUnauthorized();
  void refreshRules(const Context& ctx, api::Client& client);
  pathx::ServerRules serverRules() const;
  std::pair<int, int> recentDeletes(const state::Meta& meta) const;
  // Waits for the loop's next wake-up; false when ctx ended.
  bool waitWake(const Context& ctx, std::chrono::steady_clock::time_point& poll_next,
                std::chrono::steady_clock::time_point& rescan_next);

  // --- outcomes (outcome.cc) ---
  // answers: the count of answers to held deletions as the pass found it
  // at its start.
  void finishPass(const plan::Plan& plan, const exec::RunResult* result,
                  const plan::RemoteSnapshot* remote, int base_files, uint64_t answers);
  void markUpToDate(int base_files);
  void bumpBackoff();
  void clearBackoff();
  void handleAPIError(const Error& err);
  bool freeTrashOnce(int64_t shortfall);
  void recordDeletes(int server_files, int local_files);
  void checkUpdate(const Context& ctx);

  // --- selection (selection.cc) ---
  Error removeUntickedFolder(const std::string& path);
  // The folders left out of sync now, for the executor of a running pass.
  std::vector<std::string> excludedNow() const;

  // A command the pass must not outrun (pause, a change of the selection or
  // of the sync folder, an answer to held deletions) has come: counts it
  // and returns the running pass's context, which the caller cancels once
  // it has let go of the lock. The pass stops at its next step.
  std::optional<Context> stopPassLocked() PELLIX_REQUIRES(mu_);
  // Lets the kept base go; a pass running now does not put its copy back.
  void dropBaseLocked() PELLIX_REQUIRES(mu_);
  void stopPass();

  const Config cfg_;
  const std::shared_ptr<fsx::FS> fs_;

  mutable Mutex mu_;
  plan::Status status_ PELLIX_GUARDED_BY(mu_);
  ProblemList problems_ PELLIX_GUARDED_BY(mu_);
  ActivityList activity_ PELLIX_GUARDED_BY(mu_);
  Mutex keep_activity_mu_;  // taken before mu_, never while holding it
  std::shared_ptr<state::Store> store_ PELLIX_GUARDED_BY(mu_);
  state::Meta meta_ PELLIX_GUARDED_BY(mu_);
  std::shared_ptr<api::Client> client_ PELLIX_GUARDED_BY(mu_);
  std::string token_ PELLIX_GUARDED_BY(mu_);
  std::string cached_fp_ PELLIX_GUARDED_BY(mu_);
  std::shared_ptr<const plan::RemoteSnapshot> cached_rem_ PELLIX_GUARDED_BY(mu_);
  std::string startup_warning_ PELLIX_GUARDED_BY(mu_);
  // The folder watcher's notices (it could not start; it reached the
  // system's limit). They hold for the loop's life, so every pass lists
  // them again beside its own problems.
  std::vector<plan::Problem> watch_notices_ PELLIX_GUARDED_BY(mu_);
  // The part of the start-up warning that is about the files in the
  // settings folder; empty when there is none.
  std::string settings_files_warning_ PELLIX_GUARDED_BY(mu_);
  // The base as the last pass that changed nothing left it, good while the
  // store's BaseVersion still shows base_version_: an unchanged poll then
  // reads nothing from the store. A pass takes it out and puts it back (one
  // copy in memory, never two); a pass that carries out a plan, a sign-out
  // and a move of the sync folder let it go (base_drops_ counts those).
  std::optional<state::Base> base_ PELLIX_GUARDED_BY(mu_);
  uint64_t base_version_ PELLIX_GUARDED_BY(mu_) = 0;
  uint64_t base_drops_ PELLIX_GUARDED_BY(mu_) = 0;
  bool need_local_scan_ PELLIX_GUARDED_BY(mu_) = false;
  // Counts requests for a scan, so a pass clears need_local_scan_ only when
  // no request came in while it ran.
  uint64_t scan_requests_ PELLIX_GUARDED_BY(mu_) = 0;
  // Counts the moves of the sync folder: a pass that began with the old
  // folder drops what it recorded of it instead of leaving it to the new one.
  uint64_t root_changes_ PELLIX_GUARDED_BY(mu_) = 0;
  // Counts the commands that stop a running pass (see stopPassLocked): a
  // pass that began before one does nothing more, records no outcome and
  // leaves the status to the command; the next pass reads everything anew.
  uint64_t commands_ PELLIX_GUARDED_BY(mu_) = 0;
  // The running pass's own context, cancelled by those commands so that
  // its server calls and transfers end too.
  std::optional<Context> pass_ctx_ PELLIX_GUARDED_BY(mu_);
  // Deletions held for the user and the answers to them.
  HeldDeletes held_ PELLIX_GUARDED_BY(mu_);
  // The wait after failures; the loop wakes when it ends, for the retry the
  // status promises.
  Backoff backoff_ PELLIX_GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> last_update_try_ PELLIX_GUARDED_BY(mu_);
  bool tried_trash_free_ PELLIX_GUARDED_BY(mu_) = false;
  pathx::ServerRules rules_ PELLIX_GUARDED_BY(mu_);
  std::map<std::string, plan::Transfer> transfers_now_ PELLIX_GUARDED_BY(mu_);
  bool started_ PELLIX_GUARDED_BY(mu_) = false;
  bool closed_ PELLIX_GUARDED_BY(mu_) = false;
  std::optional<Context> loop_ctx_ PELLIX_GUARDED_BY(mu_);

  // The wake-up: one pending value at most, so kicks coalesce.
  std::mutex trigger_mu_;
  std::condition_variable_any trigger_cv_;
  bool trigger_ PELLIX_GUARDED_BY(trigger_mu_) = false;

  // Subscribers live apart from the engine, so that a cancel function kept
  // by a front end stays harmless after the engine is gone.
  struct Subscribers {
    Mutex mu;
    std::map<uint64_t, std::shared_ptr<Latest<plan::Status>>> chans PELLIX_GUARDED_BY(mu);
    uint64_t next PELLIX_GUARDED_BY(mu) = 0;
    bool closed PELLIX_GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<Subscribers> subs_ = std::make_shared<Subscribers>();

  // The loop task, joined by Close.
  Mutex loop_thread_mu_;
  std::jthread loop_thread_ PELLIX_GUARDED_BY(loop_thread_mu_);
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_ENGINE_IMPL_H_
