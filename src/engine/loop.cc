// The sync loop: when a pass runs.
#include "engine/engine.h"

namespace pellix::engine {

void Engine::loop(const Context& ctx) { (void)ctx; }

}  // namespace pellix::engine
