// How a pass ends: status, back-off, deletion window, trash, updates.
#include "engine/engine.h"

namespace pellix::engine {

struct Engine::RunResult {};
void Engine::finishPass(const plan::Plan&, const RunResult*, const plan::RemoteSnapshot*, int) {}
void Engine::markUpToDate(int) {}
void Engine::bumpBackoff() {}
void Engine::clearBackoff() {}
void Engine::handleAPIError(const Error&) {}
bool Engine::freeTrashOnce(int64_t) { return false; }
void Engine::recordDeletes(int, int) {}
void Engine::checkUpdate(const Context&) {}

}  // namespace pellix::engine
