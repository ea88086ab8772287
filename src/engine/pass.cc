// One sync pass.
#include "engine/engine.h"

namespace pellix::engine {

void Engine::pass(const Context& ctx) { (void)ctx; }
Result<std::shared_ptr<api::Client>> Engine::clientFor() { return Error::New("not signed in"); }
void Engine::onUnauthorized() {}
void Engine::refreshRules(const Context&, api::Client&) {}
pathx::ServerRules Engine::serverRules() const {
  std::lock_guard<std::mutex> g(mu_);
  return rules_;
}
std::pair<int, int> Engine::recentDeletes(const state::Meta&) const { return {0, 0}; }

}  // namespace pellix::engine
