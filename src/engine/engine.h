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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/latest.h"
#include "engine/watch.h"
#include "fsx/fs.h"
#include "plan/model.h"

namespace pellix::secret {
class Store;
}  // namespace pellix::secret

namespace pellix::update {
struct CheckResult;
}  // namespace pellix::update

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

// What an Engine is built from. The durations start at their defaults; New
// takes it by value and fills in the rest, an empty text counting as "not
// set". The parts (fs, secrets, clock, new_client, sign_in, updates) have no
// defaults: the program's main or a test rig decides what is real and hands
// them in, UseRealParts (engine/real_parts.h) filling the real ones.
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
  // How often the loop asks the server for changes.
  Duration poll_interval = std::chrono::seconds(30);
  // How often the loop forces a full scan of the folder; also the fallback
  // when the folder watcher cannot run.
  Duration rescan_interval = std::chrono::minutes(15);
  // Quiet time the folder watcher waits before waking the loop.
  Duration settle_delay = std::chrono::seconds(2);
  // Least time between two update checks.
  Duration update_interval = std::chrono::hours(24);
  // Address of the update manifest.
  std::string update_url;
  // Every local file operation goes through it. Required.
  std::shared_ptr<fsx::FS> fs;
  // Where the token is kept. Required.
  std::shared_ptr<secret::Store> secrets;
  // Makes the server client of a sign-in; the engine keeps the client until
  // the token changes. Required.
  NewClientFunc new_client;
  // What SignIn runs. Required.
  SignInFunc sign_in;
  // What the loop's update check runs. Required.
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
  // update check, conflict-copy dates, the marker). Required.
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
  // configured" without a server base, with "the engine has no <part>" when
  // a part is missing, or with the settings-folder lookup error.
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
  class Impl;
  explicit Engine(std::unique_ptr<Impl> impl);

  const std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_ENGINE_H_
