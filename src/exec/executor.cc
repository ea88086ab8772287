#include "exec/executor.h"

namespace pellix::exec {

class Executor::Impl {
 public:
  explicit Impl(Settings s) : s_(std::move(s)) {}
  Settings s_;
};

Executor::Executor(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Executor::~Executor() = default;

Result Executor::Run(const Context&, const plan::Plan&, const plan::RemoteSnapshot&, state::Base&) {
  Result r;
  r.retry = true;
  return r;
}

pellix::Result<int> Executor::RecoverStaging(const Context&) { return 0; }

}  // namespace pellix::exec
