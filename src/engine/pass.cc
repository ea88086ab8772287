// One sync pass: check the sign-in, the base and the sync folder, fetch the
// server's tree, scan, plan, hold back dangerous deletions, execute, and
// record the outcome. Every guard stops the pass before anything on either
// side is touched.
#include "api/errors.h"
#include "base/text.h"
#include "engine/browser.h"
#include "engine/engine_impl.h"
#include "engine/engine_internal.h"
#include "fsx/errors.h"
#include "plan/scan.h"
#include "status/words.h"
#include "update/update.h"
#include "version/version.h"

namespace pellix::engine {

using plan::Attention;
using plan::ProblemKind;
using plan::State;

Result<std::shared_ptr<api::Client>> Engine::Impl::clientFor() {
  std::string token, workspace;
  {
    MutexLock g(mu_);
    if (client_) return client_;
    if (token_.empty()) return Error::New("not signed in");
    token = token_;
    workspace = meta_.workspace_id;
  }
  std::function<void()> on_unauth = [this] { onUnauthorized(); };
  PELLIX_ASSIGN_OR_RETURN(
      std::shared_ptr<api::Client> client,
      cfg_.new_client(cfg_.server_base, token, workspace, on_unauth, cfg_.log));
  MutexLock g(mu_);
  // A sign-in while the client was built wins: its token is the newer one.
  if (token_ != token) return Error::New("the sign-in changed; try again");
  client_ = client;
  return client;
}

void Engine::Impl::onUnauthorized() {
  {
    MutexLock g(mu_);
    token_.clear();
  }
  setMessage(State::kSignedOut, Attention::kSignedOut,
             "You were signed out of Pellix Files. Your files are untouched; sign in again to "
             "keep syncing.");
}

void Engine::Impl::refreshRules(const Context& ctx, api::Client& client) {
  {
    MutexLock g(mu_);
    if (rules_.MaxFileSize > 0) return;
  }
  Result<api::AppConfig> conf = client.AppConfig(ctx);
  if (!conf.ok()) return;
  std::vector<std::string> blocked;
  for (const std::string& ext : conf->upload.blocked_extensions) {
    std::string_view e = ext;
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    blocked.push_back(AsciiLower(e));
  }
  if (blocked.empty()) blocked = pathx::DefaultServerRules().BlockedExtensions;
  const std::string& min_desktop = conf->min_versions.desktop;
  bool too_old = !min_desktop.empty() && update::Compare(version::kVersion, min_desktop) < 0;
  MutexLock g(mu_);
  rules_.BlockedExtensions = std::move(blocked);
  rules_.MaxFileSize = conf->upload.max_file_size;
  if (too_old) status_.update_required = true;
}

pathx::ServerRules Engine::Impl::serverRules() const {
  MutexLock g(mu_);
  return rules_;
}

std::pair<int, int> Engine::Impl::recentDeletes(const state::Meta& meta) const {
  if (meta.delete_window_start == 0) return {0, 0};
  auto start = Clock::TimePoint(std::chrono::seconds(meta.delete_window_start));
  if (now() - start >= detail::kDeleteWindow) return {0, 0};
  return {static_cast<int>(meta.remote_deleted_files), static_cast<int>(meta.local_trashed_files)};
}

namespace detail {

plan::ScanOptions scanOptions(const std::vector<std::string>& excluded) {
  plan::ScanOptions o;
  o.excluded = excluded;
  return o;
}

std::string syncingMessage(const plan::PlanCounts& c) {
  std::vector<std::string> parts;
  if (c.downloads > 0) parts.push_back(StrFormat("%d to download", c.downloads));
  if (c.uploads > 0) parts.push_back(StrFormat("%d to upload", c.uploads));
  if (c.removals > 0) parts.push_back(StrFormat("%d to remove", c.removals));
  if (parts.empty()) return "Tidying up…";
  std::string out = "Syncing: ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out + ".";
}

std::string heldMessage(int remote_files, int local_files, bool remote_held, bool local_held) {
  if (remote_held && local_held) {
    return StrFormat(
        "%d files have disappeared on one side or the other. Delete them on the other side too, "
        "or put them all back?",
        remote_files + local_files);
  }
  if (remote_held) {
    return StrFormat(
        "%d files are gone from this computer. Remove them from Pellix Files too, or put them "
        "back?",
        remote_files);
  }
  return StrFormat(
      "%d files are gone from Pellix Files. Remove them from this computer too, or put them "
      "back?",
      local_files);
}

}  // namespace detail

// What one pass works on, from its first step to its last. Copies of the
// engine's state taken at the start let the steps run without the lock.
struct Engine::Impl::PassRun {
  explicit PassRun(Context c) : ctx(std::move(c)) {}

  // The pass's own context: a command that must not be outrun cancels it,
  // ending the server calls and transfers under way.
  const Context ctx;
  // Set once the pass has shown itself to the commands (pass_ctx_).
  bool registered = false;

  // Copies of the engine's state at the start.
  std::shared_ptr<state::Store> store;
  state::Meta meta;
  std::string cached_fp;
  std::shared_ptr<const plan::RemoteSnapshot> cached_rem;
  std::set<std::string> allow_remote, allow_local;
  std::string startup_warning;
  std::vector<plan::Problem> watch_notices;
  bool need_scan = false;
  // The generations the pass began with (scan requests, moves of the sync
  // folder, answers to held deletions, commands that stop a pass).
  uint64_t scan_gen = 0;
  uint64_t root_gen = 0;
  uint64_t answers = 0;
  uint64_t commands = 0;

  std::shared_ptr<api::Client> client;
  // Problems that this pass adds beside the plan's own.
  std::vector<plan::Problem> extra;

  // The base, and what putting it back at the end needs: a pass that took
  // the base and left it as it found it puts it back (keep_base).
  state::Base base;
  uint64_t base_version = 0;
  uint64_t base_drops = 0;
  bool keep_base = false;
  int base_files = 0;

  api::Tree tree;
  // A changed trash folder holds every deletion for this pass.
  bool hold_all = false;
  std::shared_ptr<const plan::RemoteSnapshot> remote;
  plan::LocalSnapshot local;
  std::string date;
  plan::Plan plan;
  plan::PlanCounts counts;
  exec::RunResult result;
};

void Engine::Impl::pass(const Context& outer) {
  PassRun run(Context::WithCancel(outer));
  recheckSettingsFiles();
  // The steps in the order they run. Each checks what it must before
  // anything on either side is touched, and the first that stops ends the
  // pass.
  static constexpr Step (Impl::*kSteps[])(PassRun&) = {
      &Impl::takeCopies,
      &Impl::connect,
      &Impl::loadBase,
      &Impl::makeFreshFolder,
      &Impl::checkFolderMarker,
      &Impl::fetchRules,
      &Impl::readServerTree,
      &Impl::checkWorkspace,
      &Impl::checkTrashFolder,
      &Impl::useRemoteSnapshot,
      &Impl::rememberTrash,
      &Impl::scanLocal,
      &Impl::adoptCompletedUploads,
      &Impl::planChanges,
      &Impl::showPlan,
      &Impl::holdDeletions,
      &Impl::finishIfNothingToDo,
      &Impl::carryOut,
      &Impl::recordOutcome,
  };
  Step stop;
  for (auto step : kSteps) {
    stop = (this->*step)(run);
    if (stop) break;
  }
  if (stop) endPass(run, *stop);
  putBaseBack(run);
  if (run.registered) {
    MutexLock g(mu_);
    pass_ctx_.reset();
    transfers_now_.clear();
  }
}

void Engine::Impl::endPass(const PassRun& run, const PassStop& stop) {
  switch (stop.kind) {
    case PassStop::Kind::kQuiet:
    case PassStop::Kind::kDone:
      return;
    case PassStop::Kind::kCommand:
      // The context may have ended for the loop's own end rather than for
      // a command; only a command is worth a line.
      if (commandCame(run)) logf("the pass stopped %s for a command", stop.step);
      return;
    case PassStop::Kind::kShow:
      if (stop.retry) bumpBackoff();
      setMessage(stop.state, stop.attention, stop.message);
      return;
    case PassStop::Kind::kServer:
      handleAPIError(stop.error);
      return;
    case PassStop::Kind::kUpToDate: {
      bool holding = false;
      {
        MutexLock g(mu_);
        holding = held_.Holding();
      }
      // A hold waits for the user: its question stays on show.
      if (!holding) markUpToDate(stop.base_files);
      return;
    }
  }
}

// A command came that this pass must not outrun: it ends at the step it
// has reached, without an outcome. Not an error and not "up to date": the
// status is the command's, and the next pass reads everything anew.
bool Engine::Impl::commandCame(const PassRun& run) const {
  MutexLock g(mu_);
  return commands_ != run.commands;
}

Step Engine::Impl::stopForCommand(const PassRun& run, const char* step) const {
  if (commandCame(run)) return PassStop::Command(step);
  return std::nullopt;
}

Step Engine::Impl::takeCopies(PassRun& run) {
  {
    MutexLock g(mu_);
    // Read with everything else: a pause that came before this pass began
    // is seen here, one that comes after it stops the pass.
    if (status_.paused) return PassStop::Quiet();
    run.registered = true;
    run.commands = commands_;
    pass_ctx_ = run.ctx;
    run.store = store_;
    run.meta = meta_;
    run.cached_fp = cached_fp_;
    run.cached_rem = cached_rem_;
    run.allow_remote = held_.AllowedRemote();
    run.allow_local = held_.AllowedLocal();
    run.startup_warning = startup_warning_;
    run.watch_notices = watch_notices_;
    run.need_scan = need_local_scan_;
    run.scan_gen = scan_requests_;
    run.root_gen = root_changes_;
    run.answers = held_.Answers();
  }
  if (!run.store) return PassStop::Quiet();
  return std::nullopt;
}

Step Engine::Impl::connect(PassRun& run) {
  Result<std::shared_ptr<api::Client>> client_or = clientFor();
  if (!client_or.ok()) {
    return PassStop::Show(State::kSignedOut, Attention::kSignedOut, "Sign in to start syncing.",
                          false);
  }
  run.client = *client_or;
  if (!run.startup_warning.empty()) {
    run.extra.push_back(plan::Problem{"", ProblemKind::kAccess, run.startup_warning, false});
  }
  run.extra.insert(run.extra.end(), run.watch_notices.begin(), run.watch_notices.end());
  return std::nullopt;
}

// A damaged base is emptied and both sides compared afresh, with every
// deletion held because the first sync is not done. The copy the last pass
// kept stands for the stored base while no write of the base came since;
// the version is read before a load, so a write during the load shows as a
// change next time.
Step Engine::Impl::loadBase(PassRun& run) {
  std::optional<state::Base> kept;
  uint64_t kept_version = 0;
  {
    MutexLock g(mu_);
    kept.swap(base_);
    kept_version = base_version_;
    run.base_drops = base_drops_;
  }
  run.keep_base = true;
  run.base_version = run.store->BaseVersion();
  Error damaged;
  if (kept && kept_version == run.base_version) {
    run.base = std::move(*kept);
    kept.reset();
  } else {
    kept.reset();  // gone before the load: never two bases at once
    Result<state::Base> loaded = run.store->LoadBase();
    if (loaded.ok()) {
      run.base = std::move(*loaded);
    } else {
      damaged = loaded.error();
    }
  }
  if (!damaged.ok()) {
    run.keep_base = false;
    logf("the sync record was damaged (%s); rebuilding it and comparing both sides again",
         damaged.Text().c_str());
    Error cleared = run.store->ClearBase();
    // Records the executor added after the move are of the old folder too.
    if (cleared.ok()) cleared = run.store->ClearJournal();
    if (!cleared.ok()) {
      return PassStop::Show(State::kAttention, Attention::kNone,
                            "The sync record could not be repaired: " + status::plainErr(cleared),
                            false);
    }
    (void)saveMeta([](state::Meta& m) {
      m.last_fingerprint.clear();
      m.first_sync_done = false;
    });
    run.meta.last_fingerprint.clear();
    run.meta.first_sync_done = false;
    run.extra.push_back(plan::Problem{"", ProblemKind::kSkipped,
                                      "The sync record was damaged and had to be rebuilt. Both "
                                      "sides are being compared again; nothing will be deleted.",
                                      false});
  }
  run.base_files = countFiles(run.base);
  return std::nullopt;
}

// Put back at the end of a pass that left the base as it found it.
void Engine::Impl::putBaseBack(PassRun& run) {
  if (!run.keep_base || run.store->BaseVersion() != run.base_version) return;
  MutexLock g(mu_);
  if (base_drops_ != run.base_drops || base_) return;
  base_ = std::move(run.base);
  base_version_ = run.base_version;
}

int Engine::Impl::countFiles(const state::Base& base) {
  int files = 0;
  base.ForEach([&](std::string_view, const state::Entry& e) {
    if (!e.is_dir) ++files;
  });
  return files;
}

// Only a fresh folder is created: with files in the base a missing folder is
// a disconnected drive, which the marker check reports.
Step Engine::Impl::makeFreshFolder(PassRun& run) {
  if (run.base_files != 0) return std::nullopt;
  const std::string& root = run.meta.root;
  Result<fsx::FileInfo> st = fs_->Lstat(root);
  if (st.ok() || !fsx::IsNotExist(st.error())) return std::nullopt;
  Error made = fs_->MkdirAll(root, 0700);
  if (made.ok()) return std::nullopt;
  return PassStop::Show(State::kAttention, Attention::kFolderMissing,
                        "The Pellix Files folder could not be created (" + root +
                            "): " + status::plainErr(made) +
                            ". Choose a different folder, or make it yourself and press Sync.",
                        true);
}

Step Engine::Impl::checkFolderMarker(PassRun& run) {
  Result<MarkerVerdict> verdict = checkMarker(run.base_files);
  if (!verdict.ok()) {
    return PassStop::Show(State::kAttention, Attention::kNone,
                          "Could not check the Pellix Files folder: " +
                              status::plainErr(verdict.error()),
                          true);
  }
  if (verdict->refused()) {
    return PassStop::Show(State::kAttention, verdict->word, verdict->message, true);
  }
  return std::nullopt;
}

Step Engine::Impl::fetchRules(PassRun& run) {
  refreshRules(run.ctx, *run.client);
  return std::nullopt;
}

// The server's tree, offering the fingerprint only when the snapshot it
// belongs to is at hand. A server that says "unchanged" to a fingerprint
// this engine no longer holds is asked again for the whole tree.
Step Engine::Impl::readServerTree(PassRun& run) {
  std::string offer;
  if (run.cached_rem && !run.cached_fp.empty() && run.cached_fp == run.meta.last_fingerprint) {
    offer = run.meta.last_fingerprint;
  }
  auto failed = [&](const Error& err) {
    if (!run.ctx.Done()) return PassStop::Server(err);
    return PassStop::Command("while reading the server's files");
  };
  Result<api::Tree> tree_or = run.client->SyncTree(run.ctx, offer);
  if (!tree_or.ok()) return failed(tree_or.error());
  run.tree = std::move(*tree_or);
  if (run.tree.unchanged && (!run.cached_rem || run.tree.fingerprint != run.cached_fp)) {
    tree_or = run.client->SyncTree(run.ctx, "");
    if (!tree_or.ok()) return failed(tree_or.error());
    run.tree = std::move(*tree_or);
    if (run.tree.unchanged) {
      return PassStop::Show(State::kOffline, Attention::kNone,
                            "Pellix Files did not send the file list. Trying again shortly.",
                            true);
    }
  }
  return std::nullopt;
}

Step Engine::Impl::checkWorkspace(PassRun& run) {
  const std::string& answered = run.tree.workspace_id;
  const std::string& ours = run.meta.workspace_id;
  if (answered.empty() || ours.empty() || answered == ours) return std::nullopt;
  return PassStop::Show(State::kAttention, Attention::kWorkspaceGone,
                        "Pellix Files answered for a different workspace, so syncing has "
                        "stopped to be safe. Nothing has been changed.",
                        false);
}

// The trash folder: never a synced folder, and a changed one holds every
// deletion for a pass.
Step Engine::Impl::checkTrashFolder(PassRun& run) {
  api::Tree& tree = run.tree;
  if (tree.trash_id.empty()) return std::nullopt;
  bool synced = false;
  run.base.ForEach([&](std::string_view, const state::Entry& e) {
    if (e.remote_id == tree.trash_id) synced = true;
  });
  if (synced) {
    logf("sync_tree called %s the \"Deleted files\" folder, but that is a folder this computer "
         "is syncing; the file list was used unchanged and nothing was removed",
         tree.trash_id.c_str());
    run.extra.push_back(plan::Problem{
        "", ProblemKind::kServer,
        "Pellix Files said one of the folders this computer syncs is its \"Deleted files\" "
        "folder. That cannot be right, so it was ignored and nothing was removed.",
        true});
    tree.trash_id.clear();
  } else if (!run.meta.trash_id.empty() && run.meta.trash_id != tree.trash_id) {
    logf("the Pellix Files \"Deleted files\" folder changed from %s to %s; this pass compares "
         "both sides without deleting anything",
         run.meta.trash_id.c_str(), tree.trash_id.c_str());
    run.extra.push_back(plan::Problem{"", ProblemKind::kSkipped,
                                      "The \"Deleted files\" folder on Pellix Files changed, so "
                                      "this check compares both sides without deleting anything.",
                                      true});
    run.hold_all = true;
  }
  return std::nullopt;
}

// A changed tree becomes the snapshot kept for the next pass; an unchanged
// one with no local change asked for ends the pass here, without a walk of
// the folder.
Step Engine::Impl::useRemoteSnapshot(PassRun& run) {
  if (!run.tree.unchanged) {
    auto built =
        std::make_shared<const plan::RemoteSnapshot>(plan::BuildRemote(run.tree, fs_->OS()));
    MutexLock g(mu_);
    cached_fp_ = built->fingerprint;
    cached_rem_ = built;
    run.remote = built;
    return std::nullopt;
  }
  run.remote = run.cached_rem;
  if (run.need_scan) return std::nullopt;
  if (Step stop = stopForCommand(run, "before its end")) return stop;
  return PassStop::UpToDate(run.base_files);
}

Step Engine::Impl::rememberTrash(PassRun& run) {
  if (run.tree.trash_id.empty() || run.tree.trash_id == run.meta.trash_id) return std::nullopt;
  std::string id = run.tree.trash_id;
  (void)saveMeta([&](state::Meta& m) { m.trash_id = id; });
  return std::nullopt;
}

Step Engine::Impl::scanLocal(PassRun& run) {
  const std::string& root = run.meta.root;
  Result<plan::LocalSnapshot> local_or =
      plan::Scan(run.ctx, *fs_, root, detail::scanOptions(run.meta.excluded));
  if (!local_or.ok()) {
    if (run.ctx.Done()) return PassStop::Command("during the scan");
    const Error& err = local_or.error();
    std::string message;
    if (Is(err, plan::kErrRootMissing)) {
      message = "The Pellix Files folder is not there (" + root +
                "). Nothing has been changed on Pellix Files.";
    } else if (Is(err, plan::kErrRootNotFolder)) {
      message = "The Pellix Files folder is a file, not a folder (" + root + ").";
    } else {
      message = "The Pellix Files folder could not be read: " + status::plainErr(err);
    }
    return PassStop::Show(State::kAttention, Attention::kFolderMissing, message, true);
  }
  if (Step stop = stopForCommand(run, "after the scan")) return stop;
  run.local = std::move(*local_or);
  if (run.local.partial) logf("the local scan was incomplete; deletes are held back this pass");
  return std::nullopt;
}

// An upload an interrupted run completed is this computer's own.
Step Engine::Impl::adoptCompletedUploads(PassRun& run) {
  if (Result<int> n = exec::RecordCompletedUploads(*run.store, *run.remote, run.base); !n.ok()) {
    logf("could not look for uploads an interrupted run completed: %s", n.error().Text().c_str());
  } else if (*n > 0) {
    logf("recorded %d upload(s) that an interrupted run completed", *n);
  }
  return std::nullopt;
}

Step Engine::Impl::planChanges(PassRun& run) {
  run.date = localDate(now());
  plan::PlanOptions opts;
  opts.os = fs_->OS();
  opts.rules = serverRules();
  opts.computer = cfg_.computer;
  opts.date = run.date;
  opts.excluded = run.meta.excluded;
  opts.no_deletes = !run.meta.first_sync_done || run.local.partial || run.hold_all;
  opts.allow_remote_delete_keys = run.allow_remote;
  opts.allow_local_trash_keys = run.allow_local;
  auto [recent_remote, recent_local] = recentDeletes(run.meta);
  opts.recent_remote_deleted = recent_remote;
  opts.recent_local_trashed = recent_local;
  run.plan = plan::MakePlan(run.local, *run.remote, run.base, opts);
  run.counts = run.plan.Counts();
  return stopForCommand(run, "after planning");
}

// What the status shows of this plan.
Step Engine::Impl::showPlan(PassRun& run) {
  const plan::PlanCounts& counts = run.counts;
  MutexLock g(mu_);
  problems_.Replace(run.plan.problems, run.extra);
  status_.pending = counts.uploads + counts.downloads + counts.removals + counts.other;
  status_.pending_bytes = counts.upload_bytes + counts.download_bytes;
  status_.synced_files = run.base_files;
  if (scan_requests_ == run.scan_gen) need_local_scan_ = false;
  return std::nullopt;
}

// Deletions that wait for the user: the pass asks its question and goes on
// with the rest of the plan.
Step Engine::Impl::holdDeletions(PassRun& run) {
  const plan::Plan& plan = run.plan;
  bool remote_held = !plan.held_remote_deletes.empty();
  bool local_held = !plan.held_local_trash.empty();
  if ((!remote_held && !local_held) || commandCame(run)) return std::nullopt;
  std::vector<std::string> remote_paths, local_paths, all;
  for (const pathx::Path& p : plan.held_remote_deletes) remote_paths.push_back(p);
  for (const pathx::Path& p : plan.held_local_trash) local_paths.push_back(p);
  all = remote_paths;
  all.insert(all.end(), local_paths.begin(), local_paths.end());
  std::string question = detail::heldMessage(plan.held_file_count, plan.held_local_file_count,
                                             remote_held, local_held);
  {
    MutexLock g(mu_);
    // An answer given since this pass planned is about these deletions:
    // asking again would bring back a question already answered.
    if (!held_.Ask(run.answers, all, remote_paths, local_paths, question)) return std::nullopt;
    status_.held_file_count = plan.held_file_count + plan.held_local_file_count;
  }
  (void)saveMeta([&](state::Meta& m) {
    m.held_deletes = all;
    m.held_remote_deletes = remote_paths;
    m.held_local_trash = local_paths;
    m.held_file_count = plan.held_file_count;
    m.held_local_file_count = plan.held_local_file_count;
  });
  setMessage(State::kAttention, Attention::kHeldDeletes, question);
  return std::nullopt;
}

exec::Settings Engine::Impl::executorSettings(const PassRun& run) {
  exec::Settings s;
  s.fs = fs_.get();
  s.client = run.client.get();
  s.store = run.store.get();
  s.root = run.meta.root;
  s.computer = cfg_.computer;
  s.date = run.date;
  s.now = cfg_.clock.get();
  s.log = cfg_.log;
  if (cfg_.stable_age.count() != 0) s.stable_age = cfg_.stable_age;
  s.progress = [this](const plan::Progress& p) { onProgress(p); };
  s.excluded = [this] { return excludedNow(); };
  return s;
}

void Engine::Impl::tidy(const PassRun& run, exec::Executor& executor) {
  Result<int> tidied = executor.RecoverStaging(run.ctx);
  if (!tidied.ok()) logf("could not tidy the working folder: %s", tidied.error().Text().c_str());
}

// Nothing to carry out. What an interrupted run left in the journal (an
// upload session a failure left open, a part-file) is still given up now: a
// user who deleted the file meanwhile leaves no work that would otherwise
// tidy it, and the session would stay open on the server.
Step Engine::Impl::finishIfNothingToDo(PassRun& run) {
  if (!run.plan.ops.empty()) return std::nullopt;
  if (Step stop = stopForCommand(run, "before its end")) return stop;
  if (auto j = run.store->Journal(); j.ok() && !j->empty()) {
    exec::Executor executor(executorSettings(run));
    tidy(run, executor);
  }
  finishPass(run.plan, nullptr, run.remote.get(), run.base_files, run.answers);
  return PassStop::Done();
}

Step Engine::Impl::carryOut(PassRun& run) {
  if (Step stop = stopForCommand(run, "before carrying out the plan")) return stop;
  setMessage(State::kSyncing, Attention::kNone, detail::syncingMessage(run.counts));
  exec::Executor executor(executorSettings(run));
  tidy(run, executor);
  // The run changes the base in memory and in the store alike, but a store
  // write that failed would leave the two apart: the next pass reads it.
  run.keep_base = false;
  run.result = executor.Run(run.ctx, run.plan, *run.remote, run.base);
  {
    MutexLock g(mu_);
    transfers_now_.clear();
  }
  if (rootMoved(run)) {
    // The executor wrote the old folder's items into the base after the
    // move emptied it; left there, the new folder would look as if they
    // had been deleted from it.
    logf("the sync folder changed during this pass; what the pass recorded of the old folder "
         "was dropped");
    Error cleared = run.store->ClearBase();
    // Records the executor added after the move are of the old folder too.
    if (cleared.ok()) cleared = run.store->ClearJournal();
    if (!cleared.ok()) {
      logf("could not empty the sync record after the folder changed: %s",
           cleared.Text().c_str());
    }
    return PassStop::Quiet();
  }
  if (Step stop = stopForCommand(run, "while carrying out the plan")) {
    // What finished before the stop is in the base already, and is shown.
    addActivity(run.result.activity);
    return stop;
  }
  return std::nullopt;
}

// The sync folder moved since this pass began: what it found or did belongs
// to the old folder, so it records nothing and leaves the next pass to start
// on the new folder afresh.
bool Engine::Impl::rootMoved(const PassRun& run) const {
  MutexLock g(mu_);
  return root_changes_ != run.root_gen;
}

Step Engine::Impl::recordOutcome(PassRun& run) {
  // The run updated the base in place: the files now synced include what it
  // uploaded and downloaded, not only what the pass started with.
  finishPass(run.plan, &run.result, run.remote.get(), countFiles(run.base), run.answers);
  return std::nullopt;
}

}  // namespace pellix::engine
