#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace pellix {

struct Context::State {
  std::mutex mu;
  std::condition_variable hook_done;
  std::atomic<bool> cancelled{false};
  // While Cancel() runs hooks: the thread running them and the hook it runs.
  bool running = false;
  std::thread::id runner;
  uint64_t running_id = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while we are
  CancelHook parent_hook;          // cancels us when the parent is cancelled

  ~State() { parent_hook.Reset(); }
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s) {
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->cancelled.load()) return;
    s->cancelled.store(true);
    s->running = true;
    s->runner = std::this_thread::get_id();
  }
  s->source.request_stop();
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->running_id = 0;
      s->hook_done.notify_all();
      if (s->hooks.empty()) {
        s->running = false;
        return;
      }
      auto it = s->hooks.begin();
      s->running_id = it->first;
      fn = std::move(it->second);
      s->hooks.erase(it);
    }
    fn();
  }
}

}  // namespace

void CancelHook::Reset() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  auto* s = static_cast<Context::State*>(state_.get());
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->hooks.erase(id_) == 0 && s->running && s->running_id == id_ &&
        s->runner != std::this_thread::get_id()) {
      // Running now on the cancelling thread: wait until it has returned.
      const uint64_t id = id_;
      s->hook_done.wait(lock, [&] { return !(s->running && s->running_id == id); });
    }
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  s->parent_hook = parent.OnCancel([weak] {
    if (auto child = weak.lock()) cancelState(child);
  });
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point t) {
  Context c = WithCancel(parent);
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void Context::Cancel() const { cancelState(s_); }

CancelHook Context::OnCancel(std::function<void()> fn) const {
  CancelHook hook;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->cancelled.load()) {
      hook.id_ = s_->next_id++;
      hook.state_ = s_;
      s_->hooks.emplace(hook.id_, std::move(fn));
      return hook;
    }
  }
  fn();
  return hook;
}

Error Context::Err() const {
  if (s_->cancelled.load()) return Error::From(kErrCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error::From(kErrDeadlineExceeded);
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

Error Context::SleepFor(Clock::duration d) const {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  WaitFor(lock, cv, d, [] { return false; });
  return Err();
}

}  // namespace pellix
