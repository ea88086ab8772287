// The sync loop: decides when a pass runs. One loop task per engine, at most
// one pass at a time; wake-ups that arrive during a pass coalesce into one.
#include <functional>
#include <optional>

#include "base/text.h"
#include "engine/engine_impl.h"
#include "engine/watch.h"

namespace pellix::engine {
namespace {

// Wakes the loop when the back-off in force ends. The back-off is measured
// on the engine's clock (a fake one in tests), so the wait is too; without
// it the promised retry would come only at the next poll tick. Used by the
// loop's task alone.
class BackoffAlarm {
 public:
  BackoffAlarm(Clock& clock, const Context& parent, std::function<void()> wake)
      : clock_(clock), parent_(parent), wake_(std::move(wake)) {}
  ~BackoffAlarm() { Set(std::nullopt); }
  BackoffAlarm(const BackoffAlarm&) = delete;
  BackoffAlarm& operator=(const BackoffAlarm&) = delete;

  // Rings once at `at` (at once when that has passed); nullopt silences
  // it. Setting the time it already rang or waits for changes nothing.
  void Set(std::optional<Clock::TimePoint> at) {
    if (at == at_) return;
    if (ctx_) ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    ctx_.reset();
    at_ = at;
    if (!at) return;
    Context ctx = Context::WithCancel(parent_);
    ctx_ = ctx;
    thread_ = std::jthread([this, ctx, t = *at] {
      if (clock_.SleepUntil(ctx, t).ok()) wake_();
    });
  }

 private:
  Clock& clock_;
  const Context parent_;
  const std::function<void()> wake_;
  std::optional<Clock::TimePoint> at_;
  std::optional<Context> ctx_;
  std::jthread thread_;
};

}  // namespace

void Engine::Impl::addWatchNotice(const std::string& message) {
  plan::Problem p{"", plan::ProblemKind::kSkipped, message, true};
  {
    MutexLock g(mu_);
    watch_notices_.push_back(p);
  }
  addProblem(p.path, p.kind, p.message, p.retrying);
}

bool Engine::Impl::waitWake(const Context& ctx, std::chrono::steady_clock::time_point& poll_next,
                      std::chrono::steady_clock::time_point& rescan_next) {
  using Steady = std::chrono::steady_clock;
  bool triggered = false;
  {
    std::unique_lock<std::mutex> lock(trigger_mu_);
    Steady::time_point until = std::min(poll_next, rescan_next);
    ctx.WaitFor(lock, trigger_cv_, until - Steady::now(),
                [&] { return trigger_ || Steady::now() >= until; });
    if (ctx.Done()) return false;
    triggered = trigger_;
    trigger_ = false;
  }
  (void)triggered;
  Steady::time_point t = Steady::now();
  // A timer that fired while a pass ran counts once, like a ticker that
  // drops the ticks nobody read.
  if (t >= rescan_next) {
    rescan_next = t + cfg_.rescan_interval;
    MutexLock g(mu_);
    requestScanLocked();
  }
  if (t >= poll_next) poll_next = t + cfg_.poll_interval;
  return true;
}

void Engine::Impl::loop(const Context& ctx) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point poll_next = Steady::now() + cfg_.poll_interval;
  Steady::time_point rescan_next = Steady::now() + cfg_.rescan_interval;
  std::unique_ptr<Watcher> watcher;
  if (cfg_.watch) {
    WatcherHost host;
    host.fs = fs_.get();
    host.root = [this] {
      MutexLock g(mu_);
      return meta_.root;
    };
    host.settle = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.settle_delay);
    host.wake = [this] {
      {
        MutexLock g(mu_);
        requestScanLocked();
      }
      kick();
    };
    host.log = cfg_.log;
    host.notifier = cfg_.watch_notifier;
    host.limited = [this](const Error& err) {
      logf("the folder watcher reached the system's limit (%s); some changes wait for the "
           "check every %s",
           err.Text().c_str(), FormatDuration(cfg_.rescan_interval).c_str());
      addWatchNotice("Some changes will be noticed within " + FormatDuration(cfg_.rescan_interval) +
                     " rather than straight away, because this computer limits how many folders "
                     "Pellix Files may watch.");
    };
    Result<std::unique_ptr<Watcher>> made = Watcher::newWatcher(std::move(host), ctx);
    if (made.ok()) {
      watcher = std::move(*made);
    } else {
      std::string every = FormatDuration(cfg_.rescan_interval);
      logf("the folder watcher could not start (%s); falling back to checking every %s",
           made.error().Text().c_str(), every.c_str());
      addWatchNotice("Changes will be noticed within " + every +
                     " rather than straight away, because this computer would not let Pellix "
                     "Files watch the folder.");
    }
  }
  BackoffAlarm alarm(*cfg_.clock, ctx, [this] { kick(); });
  // The end of the back-off in force. Rung once for each back-off, also
  // when it ended before the alarm was set (the clock moved while the pass
  // finished).
  auto backoffEnd = [this]() -> std::optional<Clock::TimePoint> {
    MutexLock g(mu_);
    return backoff_.End();
  };
  kick();
  for (;;) {
    alarm.Set(backoffEnd());
    if (!waitWake(ctx, poll_next, rescan_next)) break;
    Backoff backoff;
    Clock::TimePoint last_sync;
    bool paused = false, no_token = false;
    {
      MutexLock g(mu_);
      backoff = backoff_;
      last_sync = status_.last_sync;
      paused = status_.paused;
      no_token = token_.empty();
    }
    if (no_token) {
      setMessage(plan::State::kSignedOut, plan::Attention::kSignedOut,
                 "Sign in to start syncing.");
      continue;
    }
    if (paused) continue;
    if (backoff.Waits(now(), last_sync)) continue;
    if (watcher) watcher->resync();
    pass(ctx);
    if (ctx.Done()) break;
    checkUpdate(ctx);
  }
  if (watcher) watcher->close();
}

}  // namespace pellix::engine
