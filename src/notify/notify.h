// Desktop notifications for the tray program.
//
// Policy turns the stream of engine statuses into the few events worth
// telling the user about, each once per occurrence. Notifier shows a title
// and a body: on Windows as a toast through the system's scripting host, on
// Linux through the desktop notification service on the session bus. When
// the first notification fails the notifier stops trying for the rest of
// the run and only logs what it would have shown, so a computer without
// working notifications costs one failed attempt, not one per message.
#ifndef PELLIX_NOTIFY_NOTIFY_H_
#define PELLIX_NOTIFY_NOTIFY_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "status/status.h"

namespace pellix::notify {

// One notification: a short word naming it, and what is shown.
struct Event {
  std::string key;
  std::string title;
  std::string body;
  bool operator==(const Event&) const = default;
};

// The state that decides which statuses are worth a notification. Used by
// one task (the tray's status watcher); no lock.
class Policy {
 public:
  // first_sync_notified: an earlier run already told the user that the
  // first sync finished.
  explicit Policy(bool first_sync_notified) : first_sync_(first_sync_notified) {}

  // The events this status calls for, in the order "held_deletes",
  // "storage_full", "update_required", "signed_out", "first_sync".
  std::vector<Event> For(const status::Status& status);

  // The first-sync event has been given, now or in an earlier run.
  bool FirstSyncNotified() const { return first_sync_; }

 private:
  std::set<std::string> active_;
  bool first_sync_;
  bool past_start_ = false;
  bool have_last_ = false;
  status::State last_ = status::State::kStarting;
};

Policy NewPolicy(bool first_sync_notified);

using LineFunc = std::function<void(std::string_view line)>;
// Shows one cleaned title and body; the context carries the time limit.
using SendFunc =
    std::function<Error(const Context& ctx, const std::string& title, const std::string& body)>;

// Shows notifications. Send may be called from any thread; two sends may run
// at once.
class Notifier {
 public:
  // log receives the notifier's lines and may be null. send replaces the
  // platform's way of showing a notification (tests); null is the platform's.
  explicit Notifier(LineFunc log, SendFunc send = nullptr);

  // Shows one notification. Never fails its caller; may block for up to 15
  // seconds. Nothing happens when both texts are empty after cleaning.
  void Send(std::string_view title, std::string_view body);

  // A notification failed during this run; later ones are only logged.
  bool Broken() const;

 private:
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const LineFunc log_;
  const SendFunc send_;
  mutable Mutex mu_;
  bool broken_ PELLIX_GUARDED_BY(mu_) = false;
};

std::shared_ptr<Notifier> New(LineFunc log);

}  // namespace pellix::notify

#endif  // PELLIX_NOTIFY_NOTIFY_H_
