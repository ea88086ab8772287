// Engine: the object each program builds once and keeps for its whole life.
// It opens the state database, keeps the sign-in, runs sync passes on a
// schedule (with every guard that keeps a missing drive, another account or
// a wrong server answer from changing anything), and publishes a Status that
// a person can act on.
//
// Front ends (tray, status page, console daemon, control channel) reach the
// engine only through the public operations below and the records of
// plan/model.h. Commands change engine state under the engine's lock and
// wake the loop; the next pass does the work. A pass under way when the user
// pauses, changes the folder selection or the sync folder, or answers held
// deletions does nothing more than what it is doing at that moment.
//
// Thread-safety: every public operation may be called from any thread at any
// time, also while a pass runs. The engine's one mutex is never held while
// it calls the state database, the server, the file system, the credential
// store, the log or a subscriber.
#ifndef PELLIX_ENGINE_ENGINE_H_
#define PELLIX_ENGINE_ENGINE_H_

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

#include "api/client.h"
#include "api/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/latest.h"
#include "base/thread_annotations.h"
#include "engine/watch.h"
#include "exec/executor.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "plan/model.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "secret/secret.h"
#include "state/store.h"
#include "update/update.h"

namespace pellix::engine {

using Duration = std::chrono::nanoseconds;
using LogFunc = std::function<void(const std::string& line)>;

// How the engine obtains its server client: (server base, token, workspace
// id, called when the server refuses the token, log).
using NewClientFunc = std::function<Result<std::shared_ptr<api::Client>>(
    const std::string& server_base, const std::string& token, const std::string& workspace_id,
    std::function<void()> on_unauthorized, const LogFunc& log)>;

// How SignIn obtains a token: (context, server base, device name, log).
using SignInFunc = std::function<Result<api::SignInResult>(
    const Context& ctx, const std::string& server_base, const std::string& device_name,
    const LogFunc& log)>;

// How the loop checks for a new version: (context, this program's version).
using UpdatesFunc =
    std::function<Result<update::CheckResult>(const Context& ctx, const std::string& current)>;

// What an Engine is built from. New takes it by value and fills in the
// defaults; a zero duration or an empty text counts as "not set".
struct Config {
  // Base address of the server API; required.
  std::string server_base;
  // The sync folder asked for. When set it replaces the stored folder at
  // every start; when empty the stored one is kept, and when that is empty
  // too the per-user default folder is used.
  std::string root;
  // Holds "sync.db", "control.json" and "instance.lock". Default: the
  // per-user settings folder.
  std::string config_dir;
  // The name this computer signs in under. Default fsx::DeviceName().
  std::string device_name;
  // For conflicted-copy names. Default: the host name.
  std::string computer;
  // How often the loop asks the server for changes. Default 30 s.
  Duration poll_interval{0};
  // How often the loop forces a full scan of the folder; also the fallback
  // when the folder watcher cannot run. Default 15 min.
  Duration rescan_interval{0};
  // Quiet time the folder watcher waits before waking the loop. Default 2 s.
  Duration settle_delay{0};
  // Least time between two update checks. Default 24 h.
  Duration update_interval{0};
  // Address of the update manifest.
  std::string update_url;
  // Every local file operation goes through it. Default: the real one.
  std::shared_ptr<fsx::FS> fs;
  // Where the token is kept. Default: secret::New(config_dir).
  std::shared_ptr<secret::Store> secrets;
  // Default: the HTTP client with a fixed token.
  NewClientFunc new_client;
  // Default: the browser sign-in, opening the system's browser.
  SignInFunc sign_in;
  // Default: the update checker with update_url, server_base and the clock.
  UpdatesFunc updates;
  // Run the folder watcher.
  bool watch = false;
  // Builds the watcher's change notifier. Default: the system's. Tests pass
  // one that fails or reports what they need.
  std::function<Result<std::unique_ptr<Notifier>>(NotifierSink)> watch_notifier;
  // How long a local file must be unchanged before it is uploaded; 0 leaves
  // the executor's own default.
  Duration stable_age{0};
  // Starting never starts the sync loop.
  bool manual = false;
  // The engine's clock (last-sync times, back-off, the deletion window, the
  // update check, conflict-copy dates, the marker). Default: the system
  // clock.
  std::shared_ptr<Clock> clock;
  // Where log lines go. Default: dropped.
  LogFunc log;
};

// A subscription to the engine's status. `updates` holds at most the newest
// Status; Take() on it returns nullopt once the subscription is cancelled or
// the engine closed. `cancel` may be called any number of times.
struct Subscription {
  std::shared_ptr<Latest<plan::Status>> updates;
  std::function<void()> cancel;
};

class Engine {
 public:
  // Builds an engine; opens nothing. Fails with "the server address is not
  // configured" without a server base, or with the settings-folder lookup
  // error.
  static Result<std::unique_ptr<Engine>> New(Config config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks the settings folder, opens "sync.db", adjusts the stored
  // metadata, loads the token and (Start only, and not with Config::manual)
  // starts the loop. Called once per engine.
  Error Start(const Context& ctx);
  Error StartIdle(const Context& ctx);
  // Closes subscribers, stops the loop (waiting for a running pass to notice)
  // and closes the database. A second call does nothing.
  Error Close();

  plan::Status Status() const;
  Subscription Subscribe();
  // The problem list in its stored order (at most 500). A settings file
  // found to be a shortcut at the start stops being listed once it is a
  // plain file again (the daemon writes its control file afresh).
  std::vector<plan::Problem> Problems();
  // Recent successful operations, newest first (at most 200).
  std::vector<plan::Activity> RecentActivity() const;

  // Asks for a pass with a full local scan now, dropping any back-off.
  void SyncNow();
  // Fail with "the engine is not started" before Start. Pause stops a pass
  // under way at its next step (what is being written at that moment is
  // finished and recorded); from then until Resume nothing is synced and
  // the status says paused.
  Error Pause();
  Error Resume();
  bool Paused() const;

  // Browser sign-in (or Config::sign_in), then binding to this folder.
  Error SignIn(const Context& ctx);
  // Binding of a sign-in made elsewhere (pairing code, console sign-in).
  // Starts the engine idle when it was not started.
  Error AdoptSignIn(const Context& ctx, const api::SignInResult& result);
  Error SignOut(const Context& ctx);

  // The server's folders for the folder chooser, ordered by path; fails
  // before the first full server tree.
  Result<std::vector<plan::Folder>> Folders() const;
  // Leaves a folder out of sync or takes it back in. `text` must name a
  // folder inside the sync folder exactly (pathx::ParseSyncPath); anything
  // else fails and nothing is stored. This, SetRoot and ResolveHeldDeletes,
  // like Pause, stop a pass under way at its next step; the next pass
  // starts at once and works with the change.
  Error SetSelected(const std::string& text, bool selected);
  Error SetRoot(const std::string& path);
  std::string Root() const;
  // true: carry out the held deletions; false: put the items back.
  Error ResolveHeldDeletes(bool confirm);

 private:
  friend struct EngineTestPeer;
  explicit Engine(Config config);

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
  void pass(const Context& ctx);
  Result<std::shared_ptr<api::Client>> clientFor();
  void onUnauthorized();
  void refreshRules(const Context& ctx, api::Client& client);
  pathx::ServerRules serverRules() const;
  std::pair<int, int> recentDeletes(const state::Meta& meta) const;
  // Waits for the loop's next wake-up; false when ctx ended.
  bool waitWake(const Context& ctx, std::chrono::steady_clock::time_point& poll_next,
                std::chrono::steady_clock::time_point& rescan_next);

  // --- outcomes (outcome.cc) ---
  // answers: held_answers_ as the pass found it at its start.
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

  mutable std::mutex mu_;
  plan::Status status_ PELLIX_GUARDED_BY(mu_);
  std::vector<plan::Problem> problems_ PELLIX_GUARDED_BY(mu_);
  std::vector<plan::Activity> activity_ PELLIX_GUARDED_BY(mu_);
  std::mutex keep_activity_mu_;  // taken before mu_, never while holding it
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
  std::set<std::string> allow_remote_delete_keys_ PELLIX_GUARDED_BY(mu_);
  std::set<std::string> allow_local_trash_keys_ PELLIX_GUARDED_BY(mu_);
  // Counts the moves of the sync folder: a pass that began with the old
  // folder drops what it recorded of it instead of leaving it to the new one.
  uint64_t root_changes_ PELLIX_GUARDED_BY(mu_) = 0;
  // Counts the user's answers to held deletions: a pass that planned before
  // an answer neither asks the question again nor uses up the answer.
  uint64_t held_answers_ PELLIX_GUARDED_BY(mu_) = 0;
  // Counts the commands that stop a running pass (see stopPassLocked): a
  // pass that began before one does nothing more, records no outcome and
  // leaves the status to the command; the next pass reads everything anew.
  uint64_t commands_ PELLIX_GUARDED_BY(mu_) = 0;
  // The running pass's own context, cancelled by those commands so that
  // its server calls and transfers end too.
  std::optional<Context> pass_ctx_ PELLIX_GUARDED_BY(mu_);
  // The question the held deletions ask, shown again after a pass that did
  // other work beside them.
  std::string held_message_ PELLIX_GUARDED_BY(mu_);
  std::vector<std::string> held_paths_ PELLIX_GUARDED_BY(mu_);
  std::vector<std::string> held_remote_ PELLIX_GUARDED_BY(mu_);
  std::vector<std::string> held_local_ PELLIX_GUARDED_BY(mu_);
  Duration backoff_ PELLIX_GUARDED_BY(mu_){0};
  // When the back-off set last ends, on the engine's clock: the loop wakes
  // then for the retry the status promises. Read only while backoff_ > 0.
  std::optional<Clock::TimePoint> backoff_end_ PELLIX_GUARDED_BY(mu_);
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
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<Latest<plan::Status>>> chans PELLIX_GUARDED_BY(mu);
    uint64_t next PELLIX_GUARDED_BY(mu) = 0;
    bool closed PELLIX_GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<Subscribers> subs_ = std::make_shared<Subscribers>();

  // The loop task, joined by Close.
  std::mutex loop_thread_mu_;
  std::jthread loop_thread_ PELLIX_GUARDED_BY(loop_thread_mu_);
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_ENGINE_H_
