#include "base/context.h"

#include <atomic>
#include <functional>
#include <thread>

namespace pellix {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's cancellation flowing down to this context.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::shared_ptr<State> parent;  // keeps the parent's state alive
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  std::stop_source child = s->source;
  s->parent_link.emplace(parent.s_->source.get_token(),
                         std::function<void()>([child]() mutable { child.request_stop(); }));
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

void Context::Cancel() const { s_->source.request_stop(); }

Error Context::Err() const {
  if (s_->source.stop_requested()) return Error::From(kErrCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error::From(kErrDeadlineExceeded);
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

Error Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitFor(lock, cv, d, [] { return false; });
  return Err();
}

}  // namespace pellix
