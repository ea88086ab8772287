// The operations that are not file transfers: renames, moves, folder
// creations and deletions on the server; folder creations, moves, conflicted
// copies and moves to the trash in the local folder; and the two base-only
// operations.
#include <functional>

#include "api/errors.h"
#include "base/text.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "fsx/unique_sibling.h"
#include "pathx/names.h"
#include "pathx/path.h"

namespace pellix::exec {
namespace {

constexpr int kDirMode = 0755;

Error skipped() { return Error::From(kErrSkipped); }

const api::Item* findItem(const api::Tree& t, const std::string& id) {
  for (const api::Item& it : t.items) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

}  // namespace

Res<api::Tree> Executor::Impl::freshTree(const Context& ctx) {
  const uint64_t seq = reader_.BeginRead();
  auto tree = s_.client->SyncTree(ctx, "");
  if (tree.ok()) reader_.NoteTree(seq, "", *tree);
  return tree;
}

// A server change whose answer was lost (the connection dropped after the
// server acted, and the retry answered differently or not at all) may still
// have happened: the tree decides, so it is neither done twice nor reported
// as failed when it took effect.
namespace {
bool mayHaveActed(const Error& err) { return api::IsTransient(err) || api::IsKind(err, api::Kind::kRejected); }
}  // namespace

Error Operations::RemoteRename(const Context& ctx, const plan::Op& op) {
  Error err = run_.s_.client->Rename(ctx, op.id, op.name);
  if (!err.ok()) {
    if (api::IsKind(err, api::Kind::kNotFound)) return skipped();
    if (!mayHaveActed(err)) return err;
    auto tree = run_.freshTree(ctx);
    const api::Item* it = tree.ok() ? findItem(*tree, op.id) : nullptr;
    if (tree.ok() && it == nullptr) return skipped();
    if (it == nullptr || pathx::NFC(it->name) != pathx::NFC(op.name)) return err;
  }
  if (op.from.empty()) {
    // A rename that only clears a name clash: the key of Path belongs to
    // the sibling that keeps its name (or to what the plan puts there next),
    // so only a stale id of the renamed item itself is removed.
    run_.ids_.ForgetIf(op.path, op.id);
  } else {
    if (op.from != op.path) {
      run_.ledger_->Rebase(op.from, op.path);
      run_.ids_.Forget(op.from);
    }
    run_.ids_.Set(op.path, op.id);
  }
  if (op.base) run_.ledger_->Put(*op.base);
  return Error();
}

Error Operations::RemoteMove(const Context& ctx, const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(std::string parent, run_.ids_.ParentOf(op.path));
  const bool renaming = !op.name.empty() && op.name != pathx::Base(op.from);
  auto renameTo = [&](const std::string& name) -> Error {
    Error rn = run_.s_.client->Rename(ctx, op.id, name);
    if (!rn.ok()) {
      if (!mayHaveActed(rn)) return rn;
      auto tree = run_.freshTree(ctx);
      const api::Item* it = tree.ok() ? findItem(*tree, op.id) : nullptr;
      if (it == nullptr || pathx::NFC(it->name) != pathx::NFC(name)) return rn;
    }
    return Error();
  };
  auto nameTaken = [](const Error& e) {
    const api::Failure* f = api::AsFailure(e);
    return f != nullptr && f->kind == api::Kind::kRejected && f->server_code == "name_taken";
  };
  Error err = run_.s_.client->Move(ctx, {op.id}, parent);
  bool renamed = false;
  if (renaming && nameTaken(err)) {
    // The old name is taken in the new folder. The new name goes first when
    // the old folder has room for it; when it has not either, a passing
    // name that neither folder holds carries the item over.
    Error rn = renameTo(op.name);
    renamed = rn.ok();
    if (!renamed) {
      if (!nameTaken(rn)) return rn;
      int64_t n = std::strtoll(op.id.c_str(), nullptr, 10);
      std::string passing = pathx::DedupName(op.name, n > 1 ? n : 2);
      PELLIX_RETURN_IF_ERROR(renameTo(passing));
    }
    err = run_.s_.client->Move(ctx, {op.id}, parent);
  }
  if (!err.ok()) {
    if (api::IsKind(err, api::Kind::kNotFound)) return skipped();
    if (!mayHaveActed(err)) return err;
    auto tree = run_.freshTree(ctx);
    const api::Item* it = tree.ok() ? findItem(*tree, op.id) : nullptr;
    if (tree.ok() && it == nullptr) return skipped();
    if (it == nullptr || it->parent_id != parent) return err;
  }
  if (renaming && !renamed) {
    PELLIX_RETURN_IF_ERROR(renameTo(op.name));
  }
  if (op.from != op.path) {
    run_.ledger_->Rebase(op.from, op.path);
    run_.ids_.Forget(op.from);
  }
  run_.ids_.Set(op.path, op.id);
  if (op.base) {
    state::Entry e = *op.base;
    e.remote_parent_id = parent;  // where it is now
    run_.ledger_->Put(e);
  }
  return Error();
}

Error Operations::RemoteMkdir(const Context& ctx, const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(std::string parent, run_.ids_.ParentOf(op.path));
  std::string name = op.name.empty() ? pathx::Base(op.path) : op.name;
  // Creating a folder that exists answers with its id, so this is safe to
  // repeat.
  PELLIX_ASSIGN_OR_RETURN(std::string id, run_.s_.client->CreateFolder(ctx, name, parent));
  run_.ids_.Set(op.path, id);
  state::Entry e;
  e.path = op.path;
  e.is_dir = true;
  e.remote_id = id;
  e.remote_parent_id = parent;
  e.remote_name = name;
  e.local_ident = op.ident;
  run_.ledger_->Put(e);
  return Error();
}

Error Operations::RemoteDelete(const Context& ctx, const plan::Op& op) {
  std::set<std::string> gone;
  auto res = run_.s_.client->SyncDelete(ctx, op.ids);
  if (res.ok()) {
    gone.insert(res->deleted.begin(), res->deleted.end());
    gone.insert(res->missing.begin(), res->missing.end());
  } else {
    if (!api::IsTransient(res.error())) return res.error();
    // The answer was lost: an id no longer in the tree (the tree leaves out
    // the trash's contents) was deleted.
    auto tree = run_.freshTree(ctx);
    if (!tree.ok()) return res.error();
    std::set<std::string> present;
    for (const api::Item& it : tree->items) present.insert(it.id);
    for (const std::string& id : op.ids) {
      if (present.count(id) == 0) gone.insert(id);
    }
    if (gone.size() < op.ids.size()) {
      for (size_t i = 0; i < op.ids.size() && i < op.paths.size(); ++i) {
        if (gone.count(op.ids[i]) != 0) run_.ledger_->DropUnder(pathx::Fold(op.paths[i]));
      }
      return res.error();
    }
  }
  for (size_t i = 0; i < op.ids.size() && i < op.paths.size(); ++i) {
    if (gone.count(op.ids[i]) != 0) run_.ledger_->DropUnder(pathx::Fold(op.paths[i]));
  }
  return Error();
}

Error Operations::LocalMkdir(const Context&, const plan::Op& op) {
  PELLIX_RETURN_IF_ERROR(run_.safeUnder(op.path, true));
  PELLIX_RETURN_IF_ERROR(run_.guard_.ParentsNotRespelled(op.path));
  auto make = [&] { return run_.s_.fs->MkdirAll(run_.names_.Abs(op.path), kDirMode); };
  PELLIX_RETURN_IF_ERROR(run_.s_.fs->Lstat(run_.names_.Abs(op.path)).ok() ? make() : run_.guard_.PlaceNew(op.path, {}, make));
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  state::Entry e;
  if (op.base) {
    e = *op.base;
  } else {
    e.path = op.path;
    e.is_dir = true;
    e.remote_id = op.id;
    e.remote_name = pathx::Base(op.path);
  }
  if (node) e.local_ident = node->ident;
  run_.ledger_->Put(e);
  return Error();
}

// A rename that reports failure may still have happened (a network share
// that dropped its answer, a rename interrupted half-way): when the source
// is gone and the target is the planned item, it did.
static bool renameHappened(fsx::FS& fs, const std::string& from, const std::string& to,
                           const fsx::FileID& ident) {
  if (fs.Lstat(from).ok()) return false;
  auto info = fs.Lstat(to);
  if (!info.ok()) return false;
  fsx::FileID got = fs.Identity(to, *info);
  return ident.Valid() && got.Valid() && ident.Equal(got);
}

Error Operations::LocalMove(const Context&, const plan::Op& op) {
  PELLIX_RETURN_IF_ERROR(run_.safeLeaf(op.from));
  PELLIX_RETURN_IF_ERROR(run_.safeUnder(std::string(pathx::Parent(op.path)), true));
  PELLIX_RETURN_IF_ERROR(run_.checkSame(op.from, op.is_dir, op.size, op.mtime_nano, op.ident));
  PELLIX_RETURN_IF_ERROR(run_.guard_.ParentsNotRespelled(op.path));
  // The item keeps the name the plan gives it (NFC), whatever form its
  // name had on disk.
  std::string from = run_.names_.Abs(op.from), to = run_.names_.AbsNew(op.path);
  PELLIX_RETURN_IF_ERROR(run_.s_.fs->MkdirAll(fsx::ParentDir(to), kDirMode));
  Error err = run_.guard_.PlaceNew(op.path, op.from, [&] { return run_.s_.fs->RenameNoReplace(from, to); });
  if (err.Is(kErrSkipped)) return err;
  if (!err.ok() && !renameHappened(*run_.s_.fs, from, to, op.ident)) {
    if (fsx::IsExist(err) || fsx::IsNotExist(err)) return skipped();
    return err;
  }
  run_.names_.Moved(op.from, op.path);
  if (op.is_dir) {
    run_.ledger_->Rebase(op.from, op.path);
  } else {
    run_.ledger_->Drop(pathx::Fold(op.from));
  }
  if (op.base) {
    state::Entry e = *op.base;
    auto node = run_.names_.Stat(op.path);
    if (node.ok() && node->has_value()) {
      e.local_ident = (*node)->ident;
      e.local_size = (*node)->is_dir ? 0 : (*node)->size;
      e.local_mtime_unix_nano = (*node)->is_dir ? 0 : (*node)->mtime_nano;
    }
    run_.ledger_->Put(e);
  }
  return Error();
}

Error Operations::LocalTrash(const Context& ctx, const plan::Op& op) {
  PELLIX_RETURN_IF_ERROR(run_.safeLeaf(op.path));
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  std::string key = pathx::Fold(op.path);
  if (!node) {
    run_.ledger_->Drop(key);
    return skipped();
  }
  if (node->is_dir != op.is_dir) {
    run_.changedProblem(op.path);
    return skipped();
  }
  if (!op.is_dir) {
    PELLIX_RETURN_IF_ERROR(run_.checkSame(op.path, false, op.size, op.mtime_nano, op.ident));
  } else {
    // Everything inside must be what the base knows: a file added or
    // changed since the scan is never thrown away with its folder.
    bool known = true;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& rel,
                                                                          const std::string& dir) {
      if (!known || ctx.Done()) {
        known = false;
        return;
      }
      auto list = run_.s_.fs->ReadDir(dir);
      if (!list.ok()) {
        known = false;
        return;
      }
      for (const fsx::DirEntry& d : *list) {
        std::string child = rel + "/" + pathx::NFC(d.name);
        const std::string child_abs = fsx::JoinPath(dir, d.name);
        auto n = plan::StatNodeAt(*run_.s_.fs, child_abs, child);
        auto b = run_.ledger_->Get(pathx::Fold(child));
        if (!n.ok() || !n->has_value() || !b || b->is_dir != (*n)->is_dir ||
            (!b->is_dir &&
             (b->local_size != (*n)->size || b->local_mtime_unix_nano != (*n)->mtime_nano))) {
          known = false;
          return;
        }
        if (b->is_dir) walk(child, child_abs);
      }
    };
    walk(op.path, run_.names_.Abs(op.path));
    if (!known) {
      run_.changedProblem(op.path);
      return skipped();
    }
  }
  std::string local = run_.names_.Abs(op.path);
  Error err = run_.s_.fs->Trash(local);
  if (!err.ok()) {
    run_.logf("could not move " + op.path + " to the trash: " + err.Text());
    Error keep = keepInsteadOfDeleting(local, op.path);
    if (!keep.ok()) {
      return Error::Wrap(keep, "could not move " + Quote(op.path) + " out of the way");
    }
    run_.addProblem(plan::Problem{op.path, plan::ProblemKind::kSkipped,
                             "This item was deleted on Pellix Files. The Recycle Bin or Trash was "
                             "not available, so a copy was kept in the hidden .pellix-tmp/removed "
                             "folder.",
                             false});
  }
  run_.names_.Gone(op.path);
  run_.ledger_->DropUnder(key);
  return Error();
}

Error Operations::keepInsteadOfDeleting(const std::string& local, std::string_view path) {
  std::string dir = run_.removedDir();
  PELLIX_RETURN_IF_ERROR(run_.s_.fs->MkdirAll(dir, 0700));
  PELLIX_ASSIGN_OR_RETURN(std::string name,
                          fsx::UniqueSibling(*run_.s_.fs, dir, pathx::Base(path), nullptr));
  return run_.s_.fs->RenameNoReplace(local, fsx::JoinPath(dir, name));
}

Error Operations::ConflictRename(const Context&, const plan::Op& op) {
  PELLIX_RETURN_IF_ERROR(run_.safeLeaf(op.from));
  PELLIX_RETURN_IF_ERROR(run_.safeUnder(std::string(pathx::Parent(op.path)), true));
  PELLIX_RETURN_IF_ERROR(run_.checkSame(op.from, op.is_dir, op.size, op.mtime_nano, op.ident));
  std::string dir = fsx::ParentDir(run_.names_.Abs(op.path));
  PELLIX_ASSIGN_OR_RETURN(std::string name,
                          run_.guard_.FreeSibling(dir, pathx::Base(op.path)));
  std::string from = run_.names_.Abs(op.from), to = fsx::JoinPath(dir, name);
  Error err = run_.s_.fs->RenameNoReplace(from, to);
  if (!err.ok() && !renameHappened(*run_.s_.fs, from, to, op.ident)) {
    if (fsx::IsNotExist(err)) return skipped();
    return err;
  }
  run_.names_.Gone(op.from);
  return Error();
}

Error Operations::Adopt(const Context&, const plan::Op& op) {
  if (!op.base) return skipped();
  state::Entry e = *op.base;
  auto node = run_.names_.Stat(op.path);
  if (node.ok() && node->has_value()) {
    const plan::LocalNode& n = **node;
    if (n.is_dir != e.is_dir) return skipped();
    if (!n.is_dir) {
      // The entry carries the file as the scan saw it; a file edited since
      // must not be recorded as synced, or its edit would never go up.
      if (n.size != e.local_size || n.mtime_nano != e.local_mtime_unix_nano ||
          (e.local_ident.Valid() && n.ident.Valid() && !e.local_ident.Equal(n.ident))) {
        return skipped();
      }
      e.local_size = n.size;
      e.local_mtime_unix_nano = n.mtime_nano;
    }
    e.local_ident = n.ident;
  }
  run_.ledger_->Put(e);
  return Error();
}

Error Operations::Forget(const plan::Op& op) {
  run_.ledger_->Drop(pathx::Fold(op.path));
  return Error();
}

}  // namespace pellix::exec
