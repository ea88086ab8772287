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

void Engine::Impl::pass(const Context& outer) {
  // The pass's own context: a command that must not be outrun cancels it,
  // ending the server calls and transfers under way.
  const Context ctx = Context::WithCancel(outer);
  recheckSettingsFiles();
  // 1. Copies of what this pass works on.
  std::shared_ptr<state::Store> store;
  state::Meta meta;
  std::string cached_fp;
  std::shared_ptr<const plan::RemoteSnapshot> cached_rem;
  std::set<std::string> allow_remote, allow_local;
  std::string startup_warning;
  std::vector<plan::Problem> watch_notices;
  bool need_scan = false;
  uint64_t scan_gen = 0;
  uint64_t root_gen = 0;
  uint64_t answers = 0;
  uint64_t commands = 0;
  {
    MutexLock g(mu_);
    // Read with everything else: a pause that came before this pass began
    // is seen here, one that comes after it stops the pass.
    if (status_.paused) return;
    commands = commands_;
    pass_ctx_ = ctx;
    store = store_;
    meta = meta_;
    cached_fp = cached_fp_;
    cached_rem = cached_rem_;
    allow_remote = allow_remote_delete_keys_;
    allow_local = allow_local_trash_keys_;
    startup_warning = startup_warning_;
    watch_notices = watch_notices_;
    need_scan = need_local_scan_;
    scan_gen = scan_requests_;
    root_gen = root_changes_;
    answers = held_answers_;
  }
  struct PassEnd {
    Impl* e;
    ~PassEnd() {
      MutexLock g(e->mu_);
      e->pass_ctx_.reset();
      e->transfers_now_.clear();
    }
  } pass_end{this};
  if (!store) return;
  // The sync folder moved since this pass began: what it found or did
  // belongs to the old folder, so it records nothing and leaves the next
  // pass to start on the new folder afresh.
  auto rootMoved = [&] {
    MutexLock g(mu_);
    return root_changes_ != root_gen;
  };
  // A command came that this pass must not outrun: it ends at the step it
  // has reached, without an outcome. Not an error and not "up to date":
  // the status is the command's, and the next pass reads everything anew.
  auto stopped = [&] {
    MutexLock g(mu_);
    return commands_ != commands;
  };
  auto stopsHere = [&](const char* step) {
    if (!stopped()) return false;
    logf("the pass stopped %s for a command", step);
    return true;
  };

  // 2. The server client.
  Result<std::shared_ptr<api::Client>> client_or = clientFor();
  if (!client_or.ok()) {
    setMessage(State::kSignedOut, Attention::kSignedOut, "Sign in to start syncing.");
    return;
  }
  std::shared_ptr<api::Client> client = *client_or;

  // Problems that this pass adds beside the plan's own.
  std::vector<plan::Problem> extra;
  if (!startup_warning.empty()) {
    extra.push_back(plan::Problem{"", ProblemKind::kAccess, startup_warning, false});
  }
  extra.insert(extra.end(), watch_notices.begin(), watch_notices.end());

  // 3. The base; a damaged one is emptied and both sides compared afresh,
  // with every deletion held because the first sync is not done. The copy
  // the last pass kept stands for the stored base while no write of the
  // base came since; the version is read before a load, so a write during
  // the load shows as a change next time.
  std::optional<state::Base> kept;
  uint64_t kept_version = 0;
  uint64_t drops = 0;
  {
    MutexLock g(mu_);
    kept.swap(base_);
    kept_version = base_version_;
    drops = base_drops_;
  }
  const uint64_t version = store->BaseVersion();
  state::Base base;
  Error damaged;
  if (kept && kept_version == version) {
    base = std::move(*kept);
    kept.reset();
  } else {
    kept.reset();  // gone before the load: never two bases at once
    Result<state::Base> loaded = store->LoadBase();
    if (loaded.ok()) {
      base = std::move(*loaded);
    } else {
      damaged = loaded.error();
    }
  }
  // Put back at the end of a pass that left the base as it found it.
  struct KeepBase {
    Impl* e;
    state::Store* store;
    state::Base* base;
    uint64_t version;
    uint64_t drops;
    bool keep = true;
    ~KeepBase() {
      if (!keep || store->BaseVersion() != version) return;
      MutexLock g(e->mu_);
      if (e->base_drops_ != drops || e->base_) return;
      e->base_ = std::move(*base);
      e->base_version_ = version;
    }
  } keep_base{this, store.get(), &base, version, drops};
  if (!damaged.ok()) {
    keep_base.keep = false;
    logf("the sync record was damaged (%s); rebuilding it and comparing both sides again",
         damaged.Text().c_str());
    Error cleared = store->ClearBase();
    if (!cleared.ok()) {
      setMessage(State::kAttention, Attention::kNone,
                 "The sync record could not be repaired: " + plan::plainErr(cleared));
      return;
    }
    (void)saveMeta([](state::Meta& m) {
      m.last_fingerprint.clear();
      m.first_sync_done = false;
    });
    meta.last_fingerprint.clear();
    meta.first_sync_done = false;
    extra.push_back(plan::Problem{"", ProblemKind::kSkipped,
                                  "The sync record was damaged and had to be rebuilt. Both sides "
                                  "are being compared again; nothing will be deleted.",
                                  false});
  }

  // 4. Files in the base.
  int base_files = 0;
  base.ForEach([&](std::string_view, const state::Entry& e) {
    if (!e.is_dir) ++base_files;
  });

  // 5. Only a fresh folder is created: with files in the base a missing
  // folder is a disconnected drive, which the marker check reports.
  if (base_files == 0) {
    Result<fsx::FileInfo> st = fs_->Lstat(meta.root);
    if (!st.ok() && fsx::IsNotExist(st.error())) {
      Error made = fs_->MkdirAll(meta.root, 0700);
      if (!made.ok()) {
        bumpBackoff();
        setMessage(State::kAttention, Attention::kFolderMissing,
                   "The Pellix Files folder could not be created (" + meta.root +
                       "): " + plan::plainErr(made) +
                       ". Choose a different folder, or make it yourself and press Sync.");
        return;
      }
    }
  }

  // 6. The folder marker.
  Result<MarkerVerdict> verdict = checkMarker(base_files);
  if (!verdict.ok()) {
    bumpBackoff();
    setMessage(State::kAttention, Attention::kNone,
               "Could not check the Pellix Files folder: " + plan::plainErr(verdict.error()));
    return;
  }
  if (verdict->refused()) {
    bumpBackoff();
    setMessage(State::kAttention, verdict->word, verdict->message);
    return;
  }

  // 7. Upload rules.
  refreshRules(ctx, *client);

  // 8-10. The server's tree, offering the fingerprint only when the
  // snapshot it belongs to is at hand.
  std::string offer;
  if (cached_rem && !cached_fp.empty() && cached_fp == meta.last_fingerprint) {
    offer = meta.last_fingerprint;
  }
  Result<api::Tree> tree_or = client->SyncTree(ctx, offer);
  if (!tree_or.ok()) {
    if (!ctx.Done()) {
      handleAPIError(tree_or.error());
    } else {
      (void)stopsHere("while reading the server's files");
    }
    return;
  }
  api::Tree tree = std::move(*tree_or);
  if (tree.unchanged && (!cached_rem || tree.fingerprint != cached_fp)) {
    tree_or = client->SyncTree(ctx, "");
    if (!tree_or.ok()) {
      if (!ctx.Done()) {
        handleAPIError(tree_or.error());
      } else {
        (void)stopsHere("while reading the server's files");
      }
      return;
    }
    tree = std::move(*tree_or);
    if (tree.unchanged) {
      bumpBackoff();
      setMessage(State::kOffline, Attention::kNone,
                 "Pellix Files did not send the file list. Trying again shortly.");
      return;
    }
  }

  // 11. An answer for another workspace.
  if (!tree.workspace_id.empty() && !meta.workspace_id.empty() &&
      tree.workspace_id != meta.workspace_id) {
    setMessage(State::kAttention, Attention::kWorkspaceGone,
               "Pellix Files answered for a different workspace, so syncing has stopped to be "
               "safe. Nothing has been changed.");
    return;
  }

  // 13. The trash folder: never a synced folder, and a changed one holds
  // every deletion for a pass.
  bool hold_all = false;
  if (!tree.trash_id.empty()) {
    bool synced = false;
    base.ForEach([&](std::string_view, const state::Entry& e) {
      if (e.remote_id == tree.trash_id) synced = true;
    });
    if (synced) {
      logf("sync_tree called %s the \"Deleted files\" folder, but that is a folder this computer "
           "is syncing; the file list was used unchanged and nothing was removed",
           tree.trash_id.c_str());
      extra.push_back(plan::Problem{
          "", ProblemKind::kServer,
          "Pellix Files said one of the folders this computer syncs is its \"Deleted files\" "
          "folder. That cannot be right, so it was ignored and nothing was removed.",
          true});
      tree.trash_id.clear();
    } else if (!meta.trash_id.empty() && meta.trash_id != tree.trash_id) {
      logf("the Pellix Files \"Deleted files\" folder changed from %s to %s; this pass compares "
           "both sides without deleting anything",
           meta.trash_id.c_str(), tree.trash_id.c_str());
      extra.push_back(plan::Problem{"", ProblemKind::kSkipped,
                                    "The \"Deleted files\" folder on Pellix Files changed, so "
                                    "this check compares both sides without deleting anything.",
                                    true});
      hold_all = true;
    }
  }

  // 14. The remote snapshot; an unchanged tree with no local change asked
  // for ends the pass here, without a walk of the folder.
  std::shared_ptr<const plan::RemoteSnapshot> remote;
  if (!tree.unchanged) {
    auto built = std::make_shared<const plan::RemoteSnapshot>(plan::BuildRemote(tree, fs_->OS()));
    MutexLock g(mu_);
    cached_fp_ = built->fingerprint;
    cached_rem_ = built;
    remote = built;
  } else {
    remote = cached_rem;
    if (!need_scan) {
      if (stopsHere("before its end")) return;
      bool holding = false;
      {
        MutexLock g(mu_);
        holding = !held_paths_.empty();
      }
      // A hold waits for the user: its question stays on show.
      if (!holding) markUpToDate(base_files);
      return;
    }
  }

  // 15. Remember the trash folder.
  if (!tree.trash_id.empty() && tree.trash_id != meta.trash_id) {
    std::string id = tree.trash_id;
    (void)saveMeta([&](state::Meta& m) { m.trash_id = id; });
  }

  // 16. The local folder.
  Result<plan::LocalSnapshot> local_or = plan::Scan(ctx, *fs_, meta.root, detail::scanOptions(meta.excluded));
  if (!local_or.ok()) {
    if (ctx.Done()) {
      (void)stopsHere("during the scan");
      return;
    }
    const Error& err = local_or.error();
    std::string message;
    if (Is(err, plan::kErrRootMissing)) {
      message = "The Pellix Files folder is not there (" + meta.root +
                "). Nothing has been changed on Pellix Files.";
    } else if (Is(err, plan::kErrRootNotFolder)) {
      message = "The Pellix Files folder is a file, not a folder (" + meta.root + ").";
    } else {
      message = "The Pellix Files folder could not be read: " + plan::plainErr(err);
    }
    bumpBackoff();
    setMessage(State::kAttention, Attention::kFolderMissing, message);
    return;
  }
  if (stopsHere("after the scan")) return;
  plan::LocalSnapshot local = std::move(*local_or);
  if (local.partial) logf("the local scan was incomplete; deletes are held back this pass");

  // An upload an interrupted run completed is this computer's own.
  if (Result<int> n = exec::RecordCompletedUploads(*store, *remote, base); !n.ok()) {
    logf("could not look for uploads an interrupted run completed: %s", n.error().Text().c_str());
  } else if (*n > 0) {
    logf("recorded %d upload(s) that an interrupted run completed", *n);
  }

  // 18. Plan.
  std::string date = localDate(now());
  plan::PlanOptions opts;
  opts.os = fs_->OS();
  opts.rules = serverRules();
  opts.computer = cfg_.computer;
  opts.date = date;
  opts.excluded = meta.excluded;
  opts.no_deletes = !meta.first_sync_done || local.partial || hold_all;
  opts.allow_remote_delete_keys = allow_remote;
  opts.allow_local_trash_keys = allow_local;
  auto [recent_remote, recent_local] = recentDeletes(meta);
  opts.recent_remote_deleted = recent_remote;
  opts.recent_local_trashed = recent_local;
  plan::Plan plan = plan::MakePlan(local, *remote, base, opts);
  plan::PlanCounts counts = plan.Counts();
  if (stopsHere("after planning")) return;

  // 19. What the status shows of this plan.
  {
    MutexLock g(mu_);
    problems_ = plan.problems;
    problems_.insert(problems_.end(), extra.begin(), extra.end());
    status_.pending = counts.uploads + counts.downloads + counts.removals + counts.other;
    status_.pending_bytes = counts.upload_bytes + counts.download_bytes;
    status_.synced_files = base_files;
    if (scan_requests_ == scan_gen) need_local_scan_ = false;
  }

  // 20. Deletions that wait for the user.
  bool remote_held = !plan.held_remote_deletes.empty();
  bool local_held = !plan.held_local_trash.empty();
  if ((remote_held || local_held) && !stopped()) {
    std::vector<std::string> remote_paths, local_paths, all;
    for (const pathx::Path& p : plan.held_remote_deletes) remote_paths.push_back(p);
    for (const pathx::Path& p : plan.held_local_trash) local_paths.push_back(p);
    all = remote_paths;
    all.insert(all.end(), local_paths.begin(), local_paths.end());
    std::string question = detail::heldMessage(plan.held_file_count, plan.held_local_file_count,
                                               remote_held, local_held);
    bool answered = false;
    {
      MutexLock g(mu_);
      // An answer given since this pass planned is about these deletions:
      // asking again would bring back a question already answered.
      answered = held_answers_ != answers;
      if (!answered) {
        held_paths_ = all;
        held_remote_ = remote_paths;
        held_local_ = local_paths;
        held_message_ = question;
        status_.held_file_count = plan.held_file_count + plan.held_local_file_count;
      }
    }
    if (!answered) {
      (void)saveMeta([&](state::Meta& m) {
        m.held_deletes = all;
        m.held_remote_deletes = remote_paths;
        m.held_local_trash = local_paths;
        m.held_file_count = plan.held_file_count;
        m.held_local_file_count = plan.held_local_file_count;
      });
      setMessage(State::kAttention, Attention::kHeldDeletes, question);
    }
  }

  auto executorSettings = [&] {
    exec::Settings s;
    s.fs = fs_.get();
    s.client = client.get();
    s.store = store.get();
    s.root = meta.root;
    s.computer = cfg_.computer;
    s.date = date;
    s.now = cfg_.clock.get();
    s.log = cfg_.log;
    if (cfg_.stable_age.count() != 0) s.stable_age = cfg_.stable_age;
    s.progress = [this](const plan::Progress& p) { onProgress(p); };
    s.excluded = [this] { return excludedNow(); };
    return s;
  };
  auto tidy = [&](exec::Executor& executor) {
    Result<int> tidied = executor.RecoverStaging(ctx);
    if (!tidied.ok()) logf("could not tidy the working folder: %s", tidied.error().Text().c_str());
  };

  // 21. Nothing to carry out. What an interrupted run left in the journal
  // (an upload session a failure left open, a part-file) is still given up
  // now: a user who deleted the file meanwhile leaves no work that would
  // otherwise tidy it, and the session would stay open on the server.
  if (plan.ops.empty()) {
    if (stopsHere("before its end")) return;
    if (auto j = store->Journal(); j.ok() && !j->empty()) {
      exec::Executor executor(executorSettings());
      tidy(executor);
    }
    finishPass(plan, nullptr, remote.get(), base_files, answers);
    return;
  }

  // 22-27. Carry it out.
  if (stopsHere("before carrying out the plan")) return;
  setMessage(State::kSyncing, Attention::kNone, detail::syncingMessage(counts));
  exec::Executor executor(executorSettings());
  tidy(executor);
  // The run changes the base in memory and in the store alike, but a store
  // write that failed would leave the two apart: the next pass reads it.
  keep_base.keep = false;
  exec::RunResult result = executor.Run(ctx, plan, *remote, base);
  {
    MutexLock g(mu_);
    transfers_now_.clear();
  }
  if (rootMoved()) {
    // The executor wrote the old folder's items into the base after the
    // move emptied it; left there, the new folder would look as if they
    // had been deleted from it.
    logf("the sync folder changed during this pass; what the pass recorded of the old folder "
         "was dropped");
    Error cleared = store->ClearBase();
    // Records the executor added after the move are of the old folder too.
    if (cleared.ok()) cleared = store->ClearJournal();
    if (!cleared.ok()) {
      logf("could not empty the sync record after the folder changed: %s",
           cleared.Text().c_str());
    }
    return;
  }
  if (stopsHere("while carrying out the plan")) {
    // What finished before the stop is in the base already, and is shown.
    addActivity(result.activity);
    return;
  }
  // The run updated the base in place: the files now synced include what
  // it uploaded and downloaded, not only what the pass started with.
  int synced_now = 0;
  base.ForEach([&](std::string_view, const state::Entry& e) {
    if (!e.is_dir) ++synced_now;
  });
  finishPass(plan, &result, remote.get(), synced_now, answers);
}

}  // namespace pellix::engine
