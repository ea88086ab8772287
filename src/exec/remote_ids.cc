/*
 * Keeps server ids by folded path under one mutex, so spellings that pathx::Fold makes equal share
 * an entry. Reset stores the snapshot's keys as they come, so KeyAt must yield that same folded
 * form or later lookups miss.
 */
#include "exec/remote_ids.h"

#include "base/text.h"
#include "pathx/path.h"

namespace pellix::exec {

void RemoteIds::Reset(const plan::RemoteSnapshot& remote) {
  MutexLock g(mu_);
  ids_.clear();
  ids_.reserve(remote.Size());
  for (size_t i = 0; i < remote.Size(); ++i) {
    plan::RemoteNodeView v = remote.ViewAt(i);
    ids_.emplace(remote.KeyAt(i), std::string(v.id));
  }
}

pellix::Result<std::string> RemoteIds::ParentOf(std::string_view path) {
  // For "a/b/c.txt" the folder looked up is "a/b"; "c.txt" has none.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  MutexLock g(mu_);
  auto it = ids_.find(pathx::Fold(parent));
  // A stored empty id counts as missing, because an empty result means the top level.
  if (it == ids_.end() || it->second.empty()) {
    return Error::New("the folder " + Quote(parent) + " does not exist on Pellix Files yet");
  }
  return it->second;
}

std::string RemoteIds::Of(std::string_view path) {
  MutexLock g(mu_);
  auto it = ids_.find(pathx::Fold(path));
  return it == ids_.end() ? std::string() : it->second;
}

void RemoteIds::Set(std::string_view path, const std::string& id) {
  MutexLock g(mu_);
  ids_[pathx::Fold(path)] = id;
}

void RemoteIds::Forget(std::string_view path) {
  MutexLock g(mu_);
  ids_.erase(pathx::Fold(path));
}

void RemoteIds::ForgetIf(std::string_view path, const std::string& id) {
  MutexLock g(mu_);
  auto it = ids_.find(pathx::Fold(path));
  // Compared and erased under one lock, so a different id Set meanwhile by another thread stays.
  if (it != ids_.end() && it->second == id) ids_.erase(it);
}

}  // namespace pellix::exec
