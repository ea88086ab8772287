// The folder watcher: listens to the system's change notifications for every
// folder of the sync folder and, once changes have stopped for the settle
// time, asks the engine for a pass with a local scan. It never says what
// changed — the pass always scans the whole folder — so a lost or doubtful
// notification costs only time.
//
// The engine owns one Watcher per loop. addTree may run on the loop's
// thread (newWatcher, resync) and on the watcher's own thread (new folders)
// at once; every other method is safe from any thread. The watcher never
// holds its lock while calling the host.
#ifndef PELLIX_ENGINE_WATCH_H_
#define PELLIX_ENGINE_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "fsx/fs.h"

namespace pellix::engine {

// Adding a watch failed because the system's limit on watches is reached
// (inotify's max_user_watches on Linux).
inline constexpr Sentinel kErrWatchLimit{"the system's limit on watched folders is reached"};

// One report of a directory-change notifier.
struct NotifierEvent {
  enum class Kind : uint8_t {
    kChange,  // an entry of a watched folder changed; `path` is the entry
    kGone,    // the watch on folder `path` ended (the folder went away)
    kError,   // events were lost (buffer overflow) or the notifier failed
  };
  Kind kind = Kind::kChange;
  std::string path;  // absolute, in the system's form
  bool created = false;
  Error err;
  // The entry was removed or renamed away (for the notifier's own use).
  bool removed = false;
};

// Receives a notifier's reports, on the notifier's own thread.
using NotifierSink = std::function<void(NotifierEvent)>;

// A directory-change notifier for single folders (not recursive: every
// folder is added on its own). Thread-safe.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts watching one folder. The limit on watches fails with
  // kErrWatchLimit.
  virtual Error Add(const std::string& dir) = 0;
  // Stops everything; no report reaches the sink once it returns.
  // Idempotent.
  virtual void Close() = 0;
};

// The system's notifier: inotify on Linux, ReadDirectoryChangesW on Windows.
Result<std::unique_ptr<Notifier>> NewSystemNotifier(NotifierSink sink);

// What the watcher needs from the engine.
struct WatcherHost {
  fsx::FS* fs = nullptr;
  // The current sync folder (absolute).
  std::function<std::string()> root;
  // How long changes must stop before the engine is woken; 0 means 2 s.
  std::chrono::milliseconds settle{0};
  // Sets the engine's need for a local scan and offers a wake-up to its loop
  // without waiting.
  std::function<void()> wake;
  // One log line.
  std::function<void(const std::string&)> log;
  // Called once in the watcher's life when a folder could not be watched
  // because of the system's limit, so the engine can tell the user that
  // changes wait for the rescan.
  std::function<void(const Error&)> limited;
  // Builds the notifier; absent means NewSystemNotifier. Tests pass their
  // own.
  std::function<Result<std::unique_ptr<Notifier>>(NotifierSink)> notifier;
};

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Creates the notifier (its error is returned and nothing else happens),
  // watches the sync folder's tree and starts the event loop on a thread of
  // its own, which ends with ctx or close.
  static Result<std::unique_ptr<Watcher>> newWatcher(WatcherHost host, const Context& ctx);

  // Watches dir and every folder below it, down to 64 levels below the sync
  // folder (depth counts from dir).
  void addTree(const std::string& dir, int depth);
  // True for the marker, the working folder and everything below it: any
  // top-level entry whose name begins with ".pellix-".
  bool inStaging(std::string_view path) const;
  // Called by the loop before every pass: forgets the changes seen so far
  // and picks up folders whose events were lost, or a new sync folder.
  void resync();
  // Stops watching and waits for the event loop to end. Idempotent.
  void close();

  // For tests: the folders under watch, and whether nothing is queued and no
  // settle timer is running.
  std::set<std::string> watchedForTest() const;
  bool idleForTest() const;

 private:
  Watcher(WatcherHost host, const Context& ctx);
  void deliver(NotifierEvent ev);
  void run();
  void handle(const NotifierEvent& ev, bool* arm, bool* wake_now);
  void wakeEngine();

  WatcherHost host_;
  Context ctx_;
  std::unique_ptr<Notifier> w_;
  std::chrono::milliseconds settle_;

  // Serialises close, which joins the loop's thread.
  std::mutex close_mu_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> watched_ PELLIX_GUARDED_BY(mu_);
  bool dirty_ PELLIX_GUARDED_BY(mu_) = false;
  bool closed_ PELLIX_GUARDED_BY(mu_) = false;
  bool limit_told_ PELLIX_GUARDED_BY(mu_) = false;
  // Reports not yet handled by run; bounded: past kMaxQueued they collapse
  // into one "events were lost", which costs a full check and nothing more.
  std::deque<NotifierEvent> queue_ PELLIX_GUARDED_BY(mu_);
  bool overflowed_ PELLIX_GUARDED_BY(mu_) = false;
  bool timer_armed_ PELLIX_GUARDED_BY(mu_) = false;
  bool busy_ PELLIX_GUARDED_BY(mu_) = false;

  CancelHook cancel_hook_;
  std::jthread thread_;
};

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_WATCH_H_
