// Folder selection, the sync folder and held deletions.
#include "engine/engine.h"

namespace pellix::engine {
namespace {

Error notYet() { return Error::New("this is not available yet in this version"); }

}  // namespace

Result<std::vector<plan::Folder>> Engine::Folders() const { return notYet(); }
Error Engine::SetSelected(const std::string&, bool) { return notYet(); }
Error Engine::SetRoot(const std::string&) { return notYet(); }
Error Engine::ResolveHeldDeletes(bool) { return notYet(); }
Error Engine::removeUntickedFolder(const std::string&) { return notYet(); }

std::string Engine::Root() const {
  std::lock_guard<std::mutex> g(mu_);
  return meta_.root;
}

}  // namespace pellix::engine
