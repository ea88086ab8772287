// The engine's lifecycle, its status and lists, and the simple commands.
#include "engine/engine.h"

#include <algorithm>
#include <cstdarg>

#include "base/crypto.h"
#include "base/text.h"
#include "engine/engine_impl.h"
#include "engine/engine_internal.h"
#include "fsx/private_file.h"
#include "fsx/user_dirs.h"
#include "status/words.h"
#include "version/version.h"

namespace pellix::engine {
namespace {

constexpr char kPausedMessage[] = "Syncing is paused.";
// The files of the settings folder that must be plain files, not shortcuts.
const std::vector<std::string> kSettingsFiles = {"sync.db", "control.json", "instance.lock"};

// 8 random bytes as 16 hex digits; the time in nanoseconds when the random
// source fails, which is still unique enough to tell installs apart.
std::string newInstallID() {
  Result<std::string> raw = RandomString(8);
  if (raw.ok()) return HexEncode(*raw);
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// The files a stored hold covers on the server side and on this computer's.
// A record from before the counts were kept counts them from the base: the
// files at and below each held path, or the paths themselves when the base
// knows no file there (the question never asks about 0 files).
std::pair<int64_t, int64_t> heldFileCounts(state::Store& store, const state::Meta& m) {
  if (m.held_deletes.empty()) return {0, 0};
  // One nonzero count is enough to use the stored pair, so a hold on one side only keeps its 0 for
  // the other.
  if (m.held_file_count > 0 || m.held_local_file_count > 0) {
    return {m.held_file_count, m.held_local_file_count};
  }
  Result<state::Base> base = store.LoadBase();
  // Collects keys in a set so that overlapping paths count once: with "Docs" and "Docs/a.txt" held
  // and the base knowing a.txt and b.txt in Docs, the result is 2, not 3. Folders are not counted.
  // When the base cannot be loaded the set stays empty and the number of paths is used.
  auto count = [&](const std::vector<std::string>& paths) {
    // A held folder and the files in it may both be listed.
    std::set<std::string> files;
    for (const std::string& p : paths) {
      if (!base.ok()) break;
      for (const std::string& k : base->KeysUnder(pathx::Fold(p))) {
        std::optional<state::Entry> e = base->Get(k);
        if (e && !e->is_dir) files.insert(k);
      }
    }
    return files.empty() ? static_cast<int64_t>(paths.size()) : static_cast<int64_t>(files.size());
  };
  return {count(m.held_remote_deletes), count(m.held_local_trash)};
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(Config config) {
  if (config.server_base.empty()) return Error::New("the server address is not configured");
  if (!config.fs) return Error::New("the engine has no file system");
  if (!config.secrets) return Error::New("the engine has no credential store");
  if (!config.clock) return Error::New("the engine has no clock");
  if (!config.new_client) return Error::New("the engine has no way to make a server client");
  if (!config.sign_in) return Error::New("the engine has no way to sign in");
  if (!config.updates) return Error::New("the engine has no update check");
  if (config.computer.empty()) config.computer = fsx::Hostname();
  if (config.device_name.empty()) config.device_name = fsx::DeviceName();
  // The one default whose lookup can fail here, and then no engine is built.
  if (config.config_dir.empty()) {
    PELLIX_ASSIGN_OR_RETURN(config.config_dir, fsx::ConfigDir());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Engine>(new Engine(std::make_unique<Impl>(std::move(config))));
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The Impl closes itself on destruction.
Engine::~Engine() = default;

Error Engine::Start(const Context& ctx) { return impl_->Start(ctx); }
Error Engine::StartIdle(const Context& ctx) { return impl_->StartIdle(ctx); }
Error Engine::Close() { return impl_->Close(); }
plan::Status Engine::Status() const { return impl_->Status(); }
Subscription Engine::Subscribe() { return impl_->Subscribe(); }
std::vector<plan::Problem> Engine::Problems() { return impl_->Problems(); }
std::vector<plan::Activity> Engine::RecentActivity() const { return impl_->RecentActivity(); }
void Engine::SyncNow() { impl_->SyncNow(); }
Error Engine::Pause() { return impl_->Pause(); }
Error Engine::Resume() { return impl_->Resume(); }
bool Engine::Paused() const { return impl_->Paused(); }
Error Engine::SignIn(const Context& ctx) { return impl_->SignIn(ctx); }
Error Engine::AdoptSignIn(const Context& ctx, const api::SignInResult& result) {
  return impl_->AdoptSignIn(ctx, result);
}
Error Engine::SignOut(const Context& ctx) { return impl_->SignOut(ctx); }
Result<std::vector<plan::Folder>> Engine::Folders() const { return impl_->Folders(); }
Error Engine::SetSelected(const std::string& text, bool selected) {
  return impl_->SetSelected(text, selected);
}
Error Engine::SetRoot(const std::string& path) { return impl_->SetRoot(path); }
std::string Engine::Root() const { return impl_->Root(); }
Error Engine::ResolveHeldDeletes(bool confirm) { return impl_->ResolveHeldDeletes(confirm); }

// fs_ is read from cfg_, as the parameter has been moved from by then; this needs cfg_ to be
// declared before fs_ in the class.
Engine::Impl::Impl(Config config) : cfg_(std::move(config)), fs_(cfg_.fs) {
  MutexLock g(mu_);
  rules_ = pathx::DefaultServerRules();
  status_.state = plan::State::kStarting;
  status_.message = "Starting…";
  status_.version = version::kVersion;
}

Engine::Impl::~Impl() { (void)Close(); }

std::string Engine::Impl::statePath() const { return fsx::JoinPath(cfg_.config_dir, "sync.db"); }

Clock::TimePoint Engine::Impl::now() const { return cfg_.clock->Now(); }

// Takes printf-style arguments and formats nothing when no log is set. Call it without mu_ held,
// because the log function is the program's own code.
void Engine::Impl::logf(const char* format, ...) {
  if (!cfg_.log) return;
  va_list ap;
  va_start(ap, format);
  std::string line = StrFormatV(format, ap);
  va_end(ap);
  cfg_.log(line);
}

// Runs up to three checks, each only while the ones before it gave no warning, so at most one
// warning is reported. It goes to the log, to startup_warning_ and to the problem list. Nothing is
// returned: start goes on to open the database even when the folder cannot be used, and a failure
// there is what stops it.
void Engine::Impl::secureConfigDir() {
  const std::string& dir = cfg_.config_dir;
  Result<std::string> warn = fsx::EnsurePrivateDir(dir);
  std::string warning;
  if (!warn.ok()) {
    std::string message = "The Pellix Files settings folder (" + dir +
                          ") cannot be used: " + status::plainErr(warn.error()) + ".";
    logf("the settings folder %s cannot be used: %s", dir.c_str(), warn.error().Text().c_str());
    {
      MutexLock g(mu_);
      startup_warning_ = message;
    }
    addProblem("", plan::ProblemKind::kAccess, message, false);
  } else {
    warning = *warn;
    if (warning.empty()) {
      // The files in it are private; a folder others can open lets them
      // read or replace them all the same.
      fsx::PrivateDirCheck rights = fsx::MakeDirPrivate(dir);
      if (rights.tightened) {
        logf("the settings folder %s could be opened by other users; it is private now",
             dir.c_str());
      }
      warning = rights.warning;
    }
    bool files_warning = false;
    if (warning.empty()) {
      warning = fsx::SecureExistingFiles(dir, kSettingsFiles);
      files_warning = !warning.empty();
    }
    if (!warning.empty()) {
      logf("%s", warning.c_str());
      {
        MutexLock g(mu_);
        startup_warning_ = warning;
        // Kept apart from startup_warning_ because only this kind can be withdrawn later, by
        // recheckSettingsFiles.
        if (files_warning) settings_files_warning_ = warning;
      }
      addProblem("", plan::ProblemKind::kAccess, warning, false);
    }
  }
  logf("the sign-in is kept in %s", cfg_.secrets->Where().c_str());
}

// Withdraws the shortcut warning once the files pass the check. The files are looked at without
// mu_, so the warning is read under the lock, checked, and compared again under the lock before
// anything is cleared.
void Engine::Impl::recheckSettingsFiles() {
  std::string old;
  {
    MutexLock g(mu_);
    old = settings_files_warning_;
  }
  if (old.empty() || !fsx::SecureExistingFiles(cfg_.config_dir, kSettingsFiles).empty()) return;
  {
    MutexLock g(mu_);
    // Another thread may have withdrawn or replaced the warning during the file check.
    if (settings_files_warning_ != old) return;
    settings_files_warning_.clear();
    if (startup_warning_ == old) startup_warning_.clear();
    problems_.DropGeneral(old);
  }
  logf("the files in the settings folder are plain files now");
}

Error Engine::Impl::Start(const Context& ctx) { return start(ctx, true); }
Error Engine::Impl::StartIdle(const Context& ctx) { return start(ctx, false); }

// The shared body of Start and StartIdle. The order matters: the folder is checked before the
// database in it is opened, the stored metadata is settled before the status is filled from it,
// and the loop thread comes last, when everything above is in place.
Error Engine::Impl::start(const Context& ctx, bool run_loop) {
  {
    MutexLock g(mu_);
    if (closed_) return Error::New("the engine is closed");
    if (started_) return Error::New("the engine is already started");
    // Set before the work begins, so of two calls at once only one goes on. A failure further down
    // does not set it back here.
    started_ = true;
  }
  secureConfigDir();

  Result<state::OpenResult> opened = state::Store::Open(statePath());
  if (!opened.ok()) {
    setMessage(plan::State::kAttention, plan::Attention::kNone,
               "The sync database could not be opened: " + status::plainErr(opened.error()));
    return opened.error();
  }
  // Shared, so that saveMeta and Close can copy the pointer under mu_ and use the database after
  // letting the lock go.
  std::shared_ptr<state::Store> store(std::move(opened->store));
  {
    MutexLock g(mu_);
    store_ = store;
  }
  if (opened->rebuilt) {
    logf("the sync database was damaged (%s); it was set aside as %s and rebuilt",
         opened->reason.c_str(), opened->set_aside_as.c_str());
    addProblem("", plan::ProblemKind::kSkipped,
               "The sync record was damaged and had to be rebuilt. Nothing will be deleted on "
               "either side until both sides have been compared again.",
               false);
  }

  Result<std::optional<state::Meta>> stored = store->Meta();
  if (!stored.ok()) return stored.error();
  // A new database has no record and starts from a blank one. The root is then taken from the
  // config, else from the record, else from the per-user default. The install id is made once and
  // kept, while the server address and device name are overwritten at every start.
  state::Meta meta = stored->value_or(state::Meta{});
  if (!cfg_.root.empty()) meta.root = cfg_.root;
  if (meta.root.empty()) {
    PELLIX_ASSIGN_OR_RETURN(meta.root, fsx::DefaultSyncRoot());
  }
  if (meta.install_id.empty()) meta.install_id = newInstallID();
  meta.server_base = cfg_.server_base;
  meta.device_name = cfg_.device_name;
  Result<state::Meta> saved = store->UpdateMeta([&](state::Meta& m) { m = meta; });
  if (!saved.ok()) return saved.error();

  // A hold outlives the run that asked: ask the same question again, or the
  // status would show none while passes that find nothing new to hold leave
  // it waiting.
  std::pair<int64_t, int64_t> held_files = heldFileCounts(*store, *saved);
  // The counts above may read the whole base from the database, so they are taken before mu_ is
  // locked.
  bool paused = false;
  {
    MutexLock g(mu_);
    meta_ = *saved;
    activity_.Restore(meta_.recent_activity);
    std::string question;
    if (!meta_.held_deletes.empty()) {
      question = detail::heldMessage(static_cast<int>(held_files.first),
                                     static_cast<int>(held_files.second),
                                     !meta_.held_remote_deletes.empty(),
                                     !meta_.held_local_trash.empty());
      // The total of both sides: 3 files held on the server side and 2 on this computer show as 5.
      status_.held_file_count = static_cast<int>(held_files.first + held_files.second);
    }
    held_.Restore(meta_.held_deletes, meta_.held_remote_deletes, meta_.held_local_trash,
                  question);
    status_.root = meta_.root;
    status_.account = meta_.account_email;
    status_.workspace = meta_.workspace_id;
    status_.device = meta_.device_name;
    status_.paused = meta_.paused;
    paused = meta_.paused;
    requestScanLocked();
  }

  // A missing sign-in is shown ahead of a pause, the same precedence setMessage applies. It is not
  // an error: the start goes on, so that the user can sign in afterwards.
  if (!loadToken().ok()) {
    setMessage(plan::State::kSignedOut, plan::Attention::kSignedOut, "Sign in to start syncing.");
  } else if (paused) {
    setMessage(plan::State::kPaused, plan::Attention::kNone, kPausedMessage);
  } else {
    setMessage(plan::State::kStarting, plan::Attention::kNone, "Starting…");
  }

  // A context of the engine's own, which Close can cancel without touching the caller's. It is
  // stored before the thread starts, so Close finds it whenever there is a loop to stop.
  Context loop_ctx = Context::WithCancel(ctx);
  {
    MutexLock g(mu_);
    loop_ctx_ = loop_ctx;
  }
  if (run_loop && !cfg_.manual) {
    MutexLock g(loop_thread_mu_);
    loop_thread_ = std::jthread([this, loop_ctx] { loop(loop_ctx); });
  }
  return Error();
}

// Stops things in the order they depend on each other: subscribers, the loop, then the database,
// which a running pass may still be using until the join returns. The destructor calls this too,
// so the closed_ test makes the second call return success at once.
Error Engine::Impl::Close() {
  std::shared_ptr<state::Store> store;
  std::optional<Context> loop_ctx;
  {
    // Only copies are taken under mu_. Holding it through the join would block for good if the
    // loop thread were waiting for the same lock.
    MutexLock g(mu_);
    if (closed_) return Error();
    closed_ = true;
    store = store_;
    loop_ctx = loop_ctx_;
  }
  {
    MutexLock g(subs_->mu);
    // From here Subscribe hands out a channel that is already closed, and a cancel called later
    // finds no entry and does nothing.
    subs_->closed = true;
    for (auto& [id, ch] : subs_->chans) ch->Close();
    subs_->chans.clear();
  }
  if (loop_ctx) loop_ctx->Cancel();
  {
    MutexLock g(loop_thread_mu_);
    if (loop_thread_.joinable()) loop_thread_.join();
  }
  if (store) return store->Close();
  return Error();
}

// Needs mu_ held. Problems, held paths and transfers live in their own members, so their figures
// are filled into the copy on each call and those in status_ are not relied on. held_deletes
// counts paths, unlike held_file_count, which counts files.
plan::Status Engine::Impl::statusLocked() const {
  plan::Status s = status_;
  s.problem_count = static_cast<int>(problems_.Size());
  s.held_deletes = static_cast<int>(held_.Paths().size());
  s.transfers.clear();
  for (const auto& [path, t] : transfers_now_) s.transfers.push_back(t);
  return s;
}

plan::Status Engine::Impl::Status() const {
  MutexLock g(mu_);
  return statusLocked();
}

void Engine::Impl::setMessage(plan::State state, plan::Attention attention, const std::string& message) {
  {
    MutexLock g(mu_);
    // Paused reads paused until Resume, whatever a pass that was stopping,
    // or a command given meanwhile, has to say; only a lost sign-in shows
    // through, since it needs the user before syncing can resume.
    if (status_.paused && state != plan::State::kSignedOut) {
      status_.state = plan::State::kPaused;
      status_.attention = plan::Attention::kNone;
      status_.message = kPausedMessage;
    } else {
      status_.state = state;
      status_.attention = attention;
      status_.message = message;
    }
  }
  // Outside the block above, since publish takes mu_ again through Status.
  publish();
}

// Takes mu_ and the subscribers' lock one after the other, never together, and calls Put with
// neither held. The copied pointers keep a channel alive if its subscriber cancels meanwhile.
void Engine::Impl::publish() {
  plan::Status snap = Status();
  std::vector<std::shared_ptr<Latest<plan::Status>>> chans;
  {
    MutexLock g(subs_->mu);
    for (const auto& [id, ch] : subs_->chans) chans.push_back(ch);
  }
  // Put replaces an unread value, so each subscriber holds only the newest
  // status and a slow one never holds up the engine.
  for (const auto& ch : chans) ch->Put(snap);
}

Subscription Engine::Impl::Subscribe() {
  auto ch = std::make_shared<Latest<plan::Status>>();
  uint64_t id = 0;
  {
    MutexLock g(subs_->mu);
    if (subs_->closed) {
      ch->Close();
      return Subscription{ch, [] {}};
    }
    id = subs_->next++;
    subs_->chans[id] = ch;
  }
  // Gives a new subscriber the present status at once instead of at the next change.
  ch->Put(Status());
  // The cancel function may outlive the engine. A weak pointer lets it notice that and return,
  // without keeping the subscriber table alive.
  std::weak_ptr<Subscribers> weak = subs_;
  return Subscription{ch, [weak, id] {
                        std::shared_ptr<Subscribers> subs = weak.lock();
                        if (!subs) return;
                        std::shared_ptr<Latest<plan::Status>> found;
                        {
                          MutexLock g(subs->mu);
                          auto it = subs->chans.find(id);
                          // Already cancelled, or cleared by Close.
                          if (it == subs->chans.end()) return;
                          found = it->second;
                          subs->chans.erase(it);
                        }
                        found->Close();
                      }};
}

void Engine::Impl::addProblem(const std::string& path, plan::ProblemKind kind,
                        const std::string& message, bool retrying) {
  MutexLock g(mu_);
  problems_.Add(plan::Problem{path, kind, message, retrying});
}

std::vector<plan::Problem> Engine::Impl::Problems() {
  // Before the lock, since it reads the disk and takes mu_ itself.
  recheckSettingsFiles();
  MutexLock g(mu_);
  return problems_.All();
}

void Engine::Impl::addActivity(const std::vector<plan::Activity>& list) {
  if (list.empty()) return;
  {
    MutexLock g(mu_);
    activity_.Add(list);
  }
  // Called with mu_ released, because it writes to the database. The order is keep_activity_mu_
  // first, then mu_; taking them the other way round could deadlock.
  keepActivity();
}

void Engine::Impl::keepActivity() {
  // One writer at a time, each taking the list as it is then: a slower
  // writer never puts an older list back.
  MutexLock w(keep_activity_mu_);
  std::vector<state::ActivityRecord> kept;
  {
    MutexLock g(mu_);
    kept = activity_.Kept();
  }
  Error e = saveMeta([&kept](state::Meta& m) { m.recent_activity = std::move(kept); });
  // A failed save costs only the stored copy; the list in memory still has the new entries.
  if (!e.ok()) logf("the recent activity could not be kept: %s", e.Text().c_str());
}

std::vector<plan::Activity> Engine::Impl::RecentActivity() const {
  MutexLock g(mu_);
  return activity_.Newest();
}

// Keyed by path, so a later report replaces the earlier one for the same file. Nothing is
// published here: the figures show in the next status taken.
void Engine::Impl::onProgress(const plan::Progress& progress) {
  MutexLock g(mu_);
  transfers_now_[progress.path] = plan::ToTransfer(progress);
}

// Needs mu_ held. The flag alone cannot show a second request made while it is already set; the
// counter can.
void Engine::Impl::requestScanLocked() {
  need_local_scan_ = true;
  ++scan_requests_;
}

// The flag is set under the mutex and stays set, so a wake-up sent while the loop is not waiting
// is not lost. The notify alone would be.
void Engine::Impl::kick() {
  {
    std::lock_guard<std::mutex> g(trigger_mu_);
    trigger_ = true;
  }
  trigger_cv_.notify_all();
}

// Applies a change to the stored record and then takes the saved result as meta_, so memory
// follows the database. When the write fails, meta_ stays as it was. Must be called without mu_,
// which it locks twice, leaving it free during the write.
Error Engine::Impl::saveMeta(const std::function<void(state::Meta&)>& change) {
  std::shared_ptr<state::Store> store;
  {
    MutexLock g(mu_);
    store = store_;
  }
  if (!store) return Error::New("the engine is not started");
  PELLIX_ASSIGN_OR_RETURN(state::Meta meta, store->UpdateMeta(change));
  MutexLock g(mu_);
  meta_ = std::move(meta);
  return Error();
}

// Only leaves a request and wakes the loop; it does not wait for the pass.
void Engine::Impl::SyncNow() {
  {
    MutexLock g(mu_);
    requestScanLocked();
    backoff_.Skip();
  }
  kick();
}

// Needs mu_ held. Counts the command even when no pass is running, and returns the context of the
// running pass, if there is one. The caller cancels it after releasing mu_, as Pause and stopPass
// do.
std::optional<Context> Engine::Impl::stopPassLocked() {
  ++commands_;
  return pass_ctx_;
}

// Needs mu_ held. The count goes up even when base_ was already empty, so each drop leaves a
// trace.
void Engine::Impl::dropBaseLocked() {
  base_.reset();
  ++base_drops_;
}

void Engine::Impl::stopPass() {
  std::optional<Context> running;
  {
    MutexLock g(mu_);
    running = stopPassLocked();
  }
  if (running) running->Cancel();
}

Error Engine::Impl::Pause() {
  // Saved first: if this fails, the running pass and the status are left alone and the caller gets
  // the error.
  PELLIX_RETURN_IF_ERROR(saveMeta([](state::Meta& m) { m.paused = true; }));
  std::optional<Context> running;
  {
    MutexLock g(mu_);
    // Set before the pass is cancelled, so whatever the stopping pass reports through setMessage
    // already reads as paused.
    status_.paused = true;
    running = stopPassLocked();
  }
  if (running) running->Cancel();
  setMessage(plan::State::kPaused, plan::Attention::kNone, kPausedMessage);
  kick();
  return Error();
}

Error Engine::Impl::Resume() {
  PELLIX_RETURN_IF_ERROR(saveMeta([](state::Meta& m) { m.paused = false; }));
  {
    MutexLock g(mu_);
    // Must come before setMessage below, which would otherwise turn "Starting…" back into the
    // paused message.
    status_.paused = false;
    requestScanLocked();
    backoff_.Skip();
  }
  setMessage(plan::State::kStarting, plan::Attention::kNone, "Starting…");
  kick();
  return Error();
}

bool Engine::Impl::Paused() const {
  MutexLock g(mu_);
  return status_.paused;
}

}  // namespace pellix::engine
