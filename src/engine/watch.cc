/*
 * Turns a stream of folder-change reports into few wake-ups of the engine. The notifier's thread
 * pushes reports through deliver into queue_; the thread started by newWatcher takes them out in
 * batches in run and passes them to handle, then either wakes the host at once (reports were lost)
 * or arms a timer that later changes push back. dirty_ links this to the engine: an accepted
 * change sets it, resync clears it, and a timer that ends with it clear wakes nobody. mu_ guards
 * the shared state and is released around host and notifier calls.
 */
#include "engine/watch.h"

#include <utility>
#include <vector>

#include "pathx/names.h"

namespace pellix::engine {
namespace {

// A walk starts at depth 0 and still watches depth 64; depth 65 is left out.
constexpr int kMaxDepth = 64;
constexpr std::chrono::milliseconds kDefaultSettle{2000};
// Reports past this many unhandled ones collapse into one "events were
// lost": a full check then covers whatever they said.
constexpr size_t kMaxQueued = 8192;

}  // namespace

Watcher::Watcher(WatcherHost host, const Context& ctx)
    : host_(std::move(host)),
      ctx_(ctx),
      settle_(host_.settle.count() > 0 ? host_.settle : kDefaultSettle) {}

Watcher::~Watcher() { close(); }

Result<std::unique_ptr<Watcher>> Watcher::newWatcher(WatcherHost host, const Context& ctx) {
  std::unique_ptr<Watcher> w(new Watcher(std::move(host), ctx));
  Watcher* self = w.get();
  // The sink only queues, so a report may arrive before w_ is set or thread_ runs; it waits in
  // queue_.
  NotifierSink sink = [self](NotifierEvent ev) { self->deliver(std::move(ev)); };
  Result<std::unique_ptr<Notifier>> n =
      self->host_.notifier ? self->host_.notifier(std::move(sink)) : NewSystemNotifier(std::move(sink));
  if (!n.ok()) return n.error();
  w->w_ = std::move(n).value();
  w->addTree(w->host_.root(), 0);
  // The hook only flags and notifies, under the watcher's own lock, which
  // nobody holds while cancelling a context.
  w->cancel_hook_ = ctx.OnCancel([self] {
    { std::lock_guard<std::mutex> g(self->mu_); }
    // Taking mu_ just before means run is either already waiting or has yet to test its condition,
    // so this notify cannot fall between the two and be lost.
    self->cv_.notify_all();
  });
  w->thread_ = std::jthread([self] { self->run(); });
  return w;
}

void Watcher::addTree(const std::string& dir, int depth) {
  if (depth > kMaxDepth) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || watched_.count(dir)) return;
    watched_.insert(dir);
  }
  if (Error err = w_->Add(dir); !err.ok()) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      watched_.erase(dir);
      if (Is(err, kErrWatchLimit) && !limit_told_) {
        limit_told_ = true;
        tell = true;
      }
    }
    if (tell) {
      if (host_.log) host_.log("the folder watcher could not watch every folder (" + err.Text() + ")");
      if (host_.limited) host_.limited(err);
    }
    return;
  }
  // Listed only after Add has returned: a subfolder made earlier shows up here, one made later is
  // reported.
  Result<std::vector<fsx::DirEntry>> entries = host_.fs->ReadDir(dir);
  if (!entries.ok()) return;
  for (const fsx::DirEntry& e : entries.value()) {
    if (!e.is_dir || pathx::IsIgnored(e.name)) continue;
    addTree(fsx::JoinPath(dir, e.name), depth + 1);
  }
}

// With the sync folder /s the prefix is /s/.pellix-, so /s/.pellix-tmp/a matches and
// /s/docs/.pellix-tmp does not.
bool Watcher::inStaging(std::string_view path) const {
  const std::string prefix = fsx::JoinPath(host_.root(), ".pellix-");
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

void Watcher::resync() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before the pass scans, so that a change made during the scan sets it again and gets
    // its own wake-up.
    dirty_ = false;
  }
  addTree(host_.root(), 0);
}

void Watcher::close() {
  std::lock_guard<std::mutex> serial(close_mu_);
  bool first = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    first = !closed_;
    closed_ = true;
  }
  // Called without mu_: Close waits for the notifier's thread, and that thread may be inside
  // deliver waiting for mu_.
  if (first && w_) w_->Close();
  cv_.notify_all();
  // The loop's own thread cannot join itself, so a close made from a host callback skips the wait.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  cancel_hook_.Reset();
}

std::set<std::string> Watcher::watchedForTest() const {
  std::lock_guard<std::mutex> g(mu_);
  return watched_;
}

bool Watcher::idleForTest() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.empty() && !overflowed_ && !timer_armed_ && !busy_;
}

void Watcher::deliver(NotifierEvent ev) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    // With 8192 reports waiting, the next one empties the queue and sets overflowed_; further
    // reports are dropped until run takes the flag.
    if (queue_.size() >= kMaxQueued) {
      overflowed_ = true;
      queue_.clear();
    } else if (!overflowed_) {
      queue_.push_back(std::move(ev));
    }
  }
  cv_.notify_all();
}

void Watcher::wakeEngine() {
  if (host_.wake) host_.wake();
}

void Watcher::handle(const NotifierEvent& ev, bool* arm, bool* wake_now) {
  switch (ev.kind) {
    case NotifierEvent::Kind::kError: {
      if (host_.log) {
        host_.log("the folder watcher reported a problem (" + ev.err.Text() + "); doing a full check instead");
      }
      std::lock_guard<std::mutex> g(mu_);
      dirty_ = true;
      *wake_now = true;
      return;
    }
    case NotifierEvent::Kind::kGone: {
      // The system dropped this watch (the folder was deleted or moved
      // away): forget it, so a folder made again at the same path is
      // watched again instead of waiting for the rescan.
      std::lock_guard<std::mutex> g(mu_);
      watched_.erase(ev.path);
      return;
    }
    case NotifierEvent::Kind::kChange:
      break;
  }
  if (pathx::IsIgnored(fsx::BaseName(ev.path)) || inStaging(ev.path)) return;
  if (ev.created) {
    // Lstat does not follow a link, so a link to a folder is not walked. If the entry is already
    // gone, info fails and the change still counts.
    Result<fsx::FileInfo> info = host_.fs->Lstat(ev.path);
    if (info.ok() && info.value().is_dir && !fsx::IsSpecial(info.value())) addTree(ev.path, 0);
  }
  std::lock_guard<std::mutex> g(mu_);
  dirty_ = true;
  *arm = true;
}

void Watcher::run() {
  using Steady = std::chrono::steady_clock;
  Steady::time_point deadline{};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto ready = [&] { return closed_ || ctx_.Done() || overflowed_ || !queue_.empty(); };
    if (timer_armed_) {
      cv_.wait_until(lock, deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_ || ctx_.Done()) return;

    if (queue_.empty() && !overflowed_) {
      // The settle timer fired with nothing new.
      if (timer_armed_ && Steady::now() >= deadline) {
        timer_armed_ = false;
        // False when resync ran after the last change: the pass it precedes scans that change
        // anyway.
        const bool dirty = dirty_;
        if (dirty) {
          busy_ = true;
          lock.unlock();
          wakeEngine();
          lock.lock();
          busy_ = false;
        }
      }
      continue;
    }

    std::deque<NotifierEvent> batch;
    batch.swap(queue_);
    const bool lost = overflowed_;
    overflowed_ = false;
    busy_ = true;
    lock.unlock();
    bool arm = false, wake_now = false;
    if (lost) {
      // batch is empty in this case, since deliver queues nothing while overflowed_ is set.
      handle(NotifierEvent{NotifierEvent::Kind::kError, "", false,
                           Error::New("too many changes at once; some notifications were lost")},
             &arm, &wake_now);
    }
    for (const NotifierEvent& ev : batch) handle(ev, &arm, &wake_now);
    if (wake_now) wakeEngine();
    lock.lock();
    busy_ = false;
    // The full check covers the ordinary changes of the batch too, so a pending timer is dropped.
    if (wake_now) {
      timer_armed_ = false;
    } else if (arm) {
      // Every accepted change postpones the wake-up until the folder has
      // been quiet for the settle time.
      timer_armed_ = true;
      deadline = Steady::now() + settle_;
    }
  }
}

}  // namespace pellix::engine
