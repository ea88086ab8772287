// RemoteIds: the server ids of the paths a run knows, from the plan's
// snapshot and kept up to date as the run creates, moves and renames items
// on the server.
//
// Thread-safe.
#ifndef PELLIX_EXEC_REMOTE_IDS_H_
#define PELLIX_EXEC_REMOTE_IDS_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "plan/remote.h"

namespace pellix::exec {

class RemoteIds {
 public:
  RemoteIds() = default;
  RemoteIds(const RemoteIds&) = delete;
  RemoteIds& operator=(const RemoteIds&) = delete;

  // Starts a run with the ids of the snapshot's paths.
  void Reset(const plan::RemoteSnapshot& remote);
  // The id of the folder above path ("" at the top); an error when that
  // folder has none yet.
  pellix::Result<std::string> ParentOf(std::string_view path);
  // The id of path; empty when unknown.
  std::string Of(std::string_view path);
  void Set(std::string_view path, const std::string& id);
  void Forget(std::string_view path);
  // Forgets path's id only while it is `id`.
  void ForgetIf(std::string_view path, const std::string& id);

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::string> ids_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_REMOTE_IDS_H_
