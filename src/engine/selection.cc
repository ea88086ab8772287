// Folder selection, the sync folder and held deletions: commands that
// change the stored metadata and wake the loop; the next pass does the work.
#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "engine/engine_impl.h"
#include "engine/engine_internal.h"
#include "exec/safe_path.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "pathx/path.h"
#include "plan/scan.h"

namespace pellix::engine {
namespace {

bool coveredBy(std::string_view key, std::string_view excluded) {
  return key == excluded ||
         (key.size() > excluded.size() && key.substr(0, excluded.size()) == excluded &&
          key[excluded.size()] == '/');
}

// Why a folder left out of sync stayed where it is, when the way to it is
// not safe to move through.
std::string keptMessage(const std::string& path, const Error& err) {
  const exec::PathNotSafe* d = err.As<exec::PathNotSafe>();
  std::string head = "\"" + path + "\" is not being synced any more, but it was left where it is ";
  if (!d) {
    return StrFormat(
        "\"%s\" is not being synced any more, but it could not be moved to the Trash, so it was "
        "left where it is",
        path.c_str());
  }
  switch (d->reason) {
    case exec::NotSafeReason::kRoot:
      return head + "because the Pellix Files folder is a shortcut or is not a folder";
    case exec::NotSafeReason::kLink:
      return head + "because \"" + d->at +
             "\" is a shortcut or symbolic link, and Pellix Files never follows a shortcut inside "
             "its folder";
    case exec::NotSafeReason::kNotFolder:
    case exec::NotSafeReason::kNotOrdinary:
      break;
  }
  return head + "because \"" + d->at + "\" is not a folder";
}

}  // namespace

Result<std::vector<plan::Folder>> Engine::Impl::Folders() const {
  std::shared_ptr<const plan::RemoteSnapshot> rem;
  std::vector<std::string> excluded;
  {
    MutexLock g(mu_);
    rem = cached_rem_;
    excluded = meta_.excluded;
  }
  if (!rem) {
    return Error::New("the folder list is not available yet; it appears after the first sync");
  }
  std::vector<plan::Folder> out;
  for (size_t i = 0; i < rem->Size(); ++i) {
    plan::RemoteNode n = rem->NodeAt(i);
    if (!n.is_dir) continue;
    std::string key = rem->KeyAt(i);
    bool selected = std::none_of(excluded.begin(), excluded.end(),
                                 [&](const std::string& x) { return coveredBy(key, x); });
    out.push_back(plan::Folder{n.path, selected, false});
  }
  std::sort(out.begin(), out.end(),
            [](const plan::Folder& a, const plan::Folder& b) { return a.path < b.path; });
  return out;
}

std::vector<std::string> Engine::Impl::excludedNow() const {
  MutexLock g(mu_);
  return meta_.excluded;
}

Error Engine::Impl::SetSelected(const std::string& text, bool selected) {
  if (text.empty()) return Error::New("choose a folder inside Pellix Files");
  // Front ends send what the user typed or clicked; whatever it is, only a
  // path inside the sync folder is stored (a stored key leaves that place
  // out of every pass, and a deselect trashes it).
  pathx::SyncPathCheck parsed = pathx::ParseSyncPath(text);
  if (!parsed.check) {
    return Error::New("that is not a folder inside the Pellix Files folder: " +
                      parsed.check.reason);
  }
  const std::string& path = parsed.path;
  std::string key = pathx::Fold(path);
  std::vector<std::string> excluded;
  std::shared_ptr<const plan::RemoteSnapshot> rem;
  {
    MutexLock g(mu_);
    excluded = meta_.excluded;
    rem = cached_rem_;
  }
  // A file the server has under that name is no folder to leave out. (A name
  // the server does not know yet may still become a folder.) Selecting is
  // not checked, so that a key stored by an older version can be removed.
  if (!selected && rem) {
    if (std::optional<plan::RemoteNode> n = rem->Find(key); n && !n->is_dir) {
      return Error::New(StrFormat("\"%s\" is a file on Pellix Files, not a folder", path.c_str()));
    }
  }
  if (selected) {
    PELLIX_RETURN_IF_ERROR(saveMeta([&](state::Meta& m) {
      m.excluded.erase(std::remove(m.excluded.begin(), m.excluded.end(), key), m.excluded.end());
    }));
    stopPass();
  } else {
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) return Error();
    PELLIX_RETURN_IF_ERROR(saveMeta([&](state::Meta& m) {
      if (std::find(m.excluded.begin(), m.excluded.end(), key) == m.excluded.end()) {
        m.excluded.push_back(key);
      }
    }));
    // Before the folder is taken off this computer: a pass that scanned
    // with the old selection would read its removal as deletions to carry
    // to the server. The executor also checks the selection in force before
    // each operation, for an operation already under way.
    stopPass();
    Error tidy = removeUntickedFolder(path);
    if (!tidy.ok()) addProblem(path, plan::ProblemKind::kSkipped, tidy.Text(), false);
  }
  {
    MutexLock g(mu_);
    requestScanLocked();
    cached_fp_.clear();
  }
  kick();
  return Error();
}

Error Engine::Impl::removeUntickedFolder(const std::string& path) {
  std::shared_ptr<state::Store> store;
  std::string root;
  {
    MutexLock g(mu_);
    store = store_;
    root = meta_.root;
  }
  if (!store) return Error();
  PELLIX_ASSIGN_OR_RETURN(state::Base base, store->LoadBase());
  PELLIX_ASSIGN_OR_RETURN(plan::LocalSnapshot local,
                          plan::Scan(Context::Background(), *fs_, root, detail::scanOptions({})));
  std::string key = pathx::Fold(path);
  for (size_t i = 0; i < local.Size(); ++i) {
    std::string k = local.KeyAt(i);
    if (!coveredBy(k, key)) continue;
    plan::LocalNode n = local.NodeAt(i);
    std::optional<state::Entry> e = base.Get(k);
    if (!e || e->is_dir != n.is_dir) {
      return Error::New(StrFormat(
          "\"%s\" is not being synced any more, but it was kept on this computer because it "
          "still holds files Pellix Files has not seen",
          path.c_str()));
    }
    if (!n.is_dir && (n.size != e->local_size || n.mtime_nano != e->local_mtime_unix_nano)) {
      return Error::New(StrFormat(
          "\"%s\" is not being synced any more, but it was kept on this computer because some "
          "files in it have changes that are not on Pellix Files yet",
          path.c_str()));
    }
  }
  // The scan records nothing below a link, so a folder reached through one
  // passed the checks above without a look inside; trashing it would move
  // what the link points at, outside the sync folder.
  const std::string on_disk = local.Names().OnDisk(path);
  if (Error safe = exec::SafeUnder(*fs_, root, path, true, on_disk); !safe.ok()) {
    return Error::New(keptMessage(path, safe));
  }
  Error trashed = fs_->Trash(fsx::AbsOf(root, on_disk));
  if (!trashed.ok()) {
    return Error::New(StrFormat(
        "\"%s\" is not being synced any more, but it could not be moved to the Trash, so it was "
        "left where it is",
        path.c_str()));
  }
  std::vector<state::BaseChange> drops;
  for (const std::string& k : base.KeysUnder(key)) {
    drops.push_back(state::BaseChange{k, std::nullopt, true});
  }
  return store->ApplyBase(drops);
}

Error Engine::Impl::SetRoot(const std::string& path) {
  if (path.empty()) return Error::New("choose a folder");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::u8path(path), ec);
  if (ec) return Error::New("could not make the folder's path absolute: " + ec.message());
  std::u8string u8 = abs.lexically_normal().u8string();
  std::string root(u8.begin(), u8.end());
  if (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  std::shared_ptr<state::Store> store;
  {
    MutexLock g(mu_);
    if (root == meta_.root) return Error();
    store = store_;
  }
  Result<fsx::FileInfo> st = fs_->Lstat(root);
  if (!st.ok()) {
    if (!fsx::IsNotExist(st.error())) return st.error();
    PELLIX_RETURN_IF_ERROR(fs_->MkdirAll(root, 0755));
  } else if (!st->is_dir) {
    return Error::New("that is a file, not a folder");
  }
  // Counted before the base is emptied: a pass still working in the old
  // folder sees the move however its steps fall between these.
  std::optional<Context> running;
  {
    MutexLock g(mu_);
    ++root_changes_;
    running = stopPassLocked();
    dropBaseLocked();
  }
  if (running) running->Cancel();
  if (store) {
    PELLIX_RETURN_IF_ERROR(store->ClearBase());
    // The journal's records are of the old folder: an upload it names as
    // finished, taken into the new folder's empty base, would make the item
    // look deleted here and the server's copy would go.
    PELLIX_RETURN_IF_ERROR(store->ClearJournal());
  }
  PELLIX_RETURN_IF_ERROR(saveMeta([&](state::Meta& m) {
    m.root = root;
    m.last_fingerprint.clear();
    m.first_sync_done = false;
    m.held_deletes.clear();
  }));
  {
    MutexLock g(mu_);
    status_.root = root;
    cached_fp_.clear();
    cached_rem_.reset();
    requestScanLocked();
    held_.Drop();
  }
  kick();
  return Error();
}

std::string Engine::Impl::Root() const {
  MutexLock g(mu_);
  return meta_.root;
}

Error Engine::Impl::ResolveHeldDeletes(bool confirm) {
  std::vector<std::string> held, remote, local;
  std::shared_ptr<state::Store> store;
  {
    MutexLock g(mu_);
    held = held_.Paths();
    remote = held_.Remote();
    local = held_.Local();
    store = store_;
  }
  if (held.empty()) return Error();
  // The answer changes what a pass may remove: one under way stops first.
  stopPass();
  if (confirm) {
    {
      MutexLock g(mu_);
      held_.Allow(remote, local);
      requestScanLocked();
    }
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    (void)saveMeta([&](state::Meta& m) {
      m.delete_window_start = secs;
      m.remote_deleted_files = 0;
      m.local_trashed_files = 0;
    });
  } else if (store) {
    PELLIX_ASSIGN_OR_RETURN(state::Base base, store->LoadBase());
    std::vector<state::BaseChange> drops;
    std::set<std::string> seen;
    for (const std::string& p : held) {
      for (const std::string& k : base.KeysUnder(pathx::Fold(p))) {
        if (seen.insert(k).second) drops.push_back(state::BaseChange{k, std::nullopt, true});
      }
    }
    PELLIX_RETURN_IF_ERROR(store->ApplyBase(drops));
  }
  {
    MutexLock g(mu_);
    // A confirmation was counted when it was given.
    held_.End(!confirm);
    status_.held_file_count = 0;
    requestScanLocked();
  }
  PELLIX_RETURN_IF_ERROR(saveMeta([](state::Meta& m) {
    m.held_deletes.clear();
    m.held_remote_deletes.clear();
    m.held_local_trash.clear();
    m.held_file_count = 0;
    m.held_local_file_count = 0;
  }));
  setMessage(plan::State::kStarting, plan::Attention::kNone, "Working on it…");
  kick();
  return Error();
}

}  // namespace pellix::engine
