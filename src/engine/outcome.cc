// How a pass ends: the status for each ending, the back-off, the 24-hour
// deletion window, the one attempt to free storage from the trash, and the
// update check.
#include "api/errors.h"
#include "base/crypto.h"
#include "base/text.h"
#include "engine/engine_impl.h"
#include "engine/engine_internal.h"
#include "status/words.h"
#include "update/update.h"
#include "version/version.h"

namespace pellix::engine {

using plan::Attention;
using plan::ProblemKind;
using plan::State;

// The back-off is bumped before the status that goes with it is set, so the
// published status already says when the next try comes.
void Engine::Impl::bumpBackoff() {
  // Stays empty when RandomBytes fails; the back-off is still bumped, just without a random value.
  std::optional<uint64_t> random;
  uint64_t r = 0;
  if (RandomBytes(&r, sizeof r).ok()) random = r;
  Clock::TimePoint t = now();
  MutexLock g(mu_);
  backoff_.Bump(t, random);
  status_.next_retry_in = detail::retryText(backoff_.Delay());
}

void Engine::Impl::clearBackoff() {
  MutexLock g(mu_);
  backoff_.Clear();
  status_.next_retry_in.clear();
}

// Takes the server stops from endPass and the fatal errors from finishPass. An error that is no
// api::Failure counts as a lost connection.
void Engine::Impl::handleAPIError(const Error& err) {
  const api::Failure* f = api::AsFailure(err);
  if (f == nullptr) {
    {
      MutexLock g(mu_);
      status_.last_error = status::plainErr(err);
    }
    bumpBackoff();
    setMessage(State::kOffline, Attention::kNone,
               "Could not reach Pellix Files. Trying again shortly.");
    return;
  }
  std::string message = f->UserMessage();
  {
    MutexLock g(mu_);
    status_.last_error = message;
  }
  switch (f->kind) {
    // No back-off here or for kForbidden: waiting cures neither. onUnauthorized clears the token
    // and shows the signed-out status itself.
    case api::Kind::kUnauthorized:
      onUnauthorized();
      return;
    case api::Kind::kForbidden:
      setMessage(State::kAttention, Attention::kWorkspaceGone,
                 "This workspace is no longer available to this computer. Nothing has been "
                 "changed.");
      return;
    case api::Kind::kQuota:
      bumpBackoff();
      setMessage(State::kAttention, Attention::kStorageFull, "Your Pellix Files storage is full.");
      return;
    default:
      bumpBackoff();
      setMessage(State::kOffline, Attention::kNone, message);
      return;
  }
}

// True only when bytes were really freed, which tells finishPass to try again at once. The flag is
// set before the call, so a failed or fruitless attempt uses up the one try as well.
bool Engine::Impl::freeTrashOnce(int64_t shortfall) {
  std::shared_ptr<api::Client> client;
  {
    MutexLock g(mu_);
    if (tried_trash_free_) return false;
    tried_trash_free_ = true;
    client = client_;
  }
  if (!client) return false;
  // Without a usable shortfall, 1 MiB is asked for: 0 becomes 1048576, while 5000 stays 5000.
  int64_t want = shortfall > 0 ? shortfall : 1 << 20;
  // Not tied to the pass's context, so a command that cancels the pass does not end this call; the
  // 60 seconds bound it instead.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<int64_t> freed = client->SyncTrashFree(ctx, want);
  if (!freed.ok()) {
    if (api::IsKind(freed.error(), api::Kind::kNotFound)) {
      logf("this server has no sync_trash_free; uploads will simply pause when storage is full");
    } else {
      logf("could not clear space from the Pellix Files trash: %s", freed.error().Text().c_str());
    }
    return false;
  }
  if (*freed > 0) {
    logf("freed %lld bytes by permanently removing the oldest items from the Pellix Files trash",
         static_cast<long long>(*freed));
    addProblem("", ProblemKind::kSkipped,
               "Storage was full, so the oldest items in your Pellix Files \"Deleted files\" "
               "folder were removed for good to make room.",
               false);
    return true;
  }
  logf("the Pellix Files trash was already empty, so no space could be freed");
  return false;
}

// Keeps the tally that recentDeletes hands to the planner. finishPass gives the plan's counts
// before it looks at how the run went.
void Engine::Impl::recordDeletes(int server_files, int local_files) {
  if (server_files <= 0 && local_files <= 0) return;
  int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  int64_t window = std::chrono::duration_cast<std::chrono::seconds>(detail::kDeleteWindow).count();
  (void)saveMeta([&](state::Meta& m) {
    // The window is fixed, not sliding: it opens with the first deletion after the last one ran
    // out. With 24 hours and a start of 1000, a deletion at 87399 still adds to it, and one at
    // 87400 starts a new tally.
    if (m.delete_window_start == 0 || now_secs - m.delete_window_start >= window) {
      m.delete_window_start = now_secs;
      m.remote_deleted_files = 0;
      m.local_trashed_files = 0;
    }
    // Clamped so that a negative count cannot lower the tally: 3 and -1 add 3 and 0.
    m.remote_deleted_files += std::max(server_files, 0);
    m.local_trashed_files += std::max(local_files, 0);
  });
}

void Engine::Impl::markUpToDate(int base_files) {
  int problems = 0;
  bool required = false;
  {
    MutexLock g(mu_);
    status_.pending = 0;
    status_.pending_bytes = 0;
    status_.synced_files = base_files;
    status_.last_sync = now();
    status_.last_error.clear();
    problems = static_cast<int>(problems_.Size());
    required = status_.update_required;
  }
  // A required update outranks the problem count, so the user is not told all is well by a version
  // that must be replaced.
  if (required) {
    setMessage(State::kUpdateRequired, Attention::kNone,
               "This version of Pellix Files is too old to keep syncing. Please install the "
               "update.");
  } else if (problems > 0) {
    setMessage(State::kUpToDate, Attention::kNone,
               StrFormat(problems == 1 ? "Up to date, with %d item that needs attention."
                                       : "Up to date, with %d items that need attention.",
                         problems));
  } else {
    setMessage(State::kUpToDate, Attention::kNone, "Up to date.");
  }
}

// Picks one ending, and the first that fits wins: fatal error, full storage, full disk, held
// deletions, retry, then up to date. A null result means the plan had nothing to carry out.
// Deletions, problems and activity are recorded before the choice, so an early return does not
// lose them.
void Engine::Impl::finishPass(const plan::Plan& plan, const exec::RunResult* result,
                              const plan::RemoteSnapshot* remote, int base_files, uint64_t answers) {
  {
    MutexLock g(mu_);
    // A confirmation given while this pass ran is for the next pass.
    held_.UseAllowances(answers);
  }
  recordDeletes(plan.remote_delete_files, plan.local_trash_files);
  bool holding = false;
  const std::vector<plan::Problem> none;
  {
    MutexLock g(mu_);
    status_.last_sync = now();
    problems_.Append(result ? result->problems : none);
    holding = held_.Holding();
  }
  if (result) addActivity(result->activity);
  if (result && !result->fatal.ok()) {
    handleAPIError(result->fatal);
    return;
  }
  if (result && result->quota_hit) {
    if (freeTrashOnce(result->quota_shortfall)) {
      {
        MutexLock g(mu_);
        // Without a scan request, an unchanged server tree would end the next pass before the
        // uploads are planned again.
        requestScanLocked();
      }
      setMessage(State::kSyncing, Attention::kNone,
                 "Storage was full; older deleted files were cleared out to make room. Trying "
                 "again.");
      // No back-off: the next pass should start right away. It cannot loop, since freeTrashOnce
      // refuses a second try and the storage-full ending below follows.
      kick();
      return;
    }
    bumpBackoff();
    setMessage(State::kAttention, Attention::kStorageFull,
               "Your Pellix Files storage is full, so nothing new is being uploaded. Downloads "
               "continue. Delete something on Pellix Files, or add storage, and syncing carries "
               "on by itself.");
    return;
  }
  if (result && result->disk_full) {
    bumpBackoff();
    setMessage(State::kAttention, Attention::kDiskFull,
               "This computer has run out of disk space, so downloads have stopped. Free some "
               "space and syncing carries on by itself.");
    return;
  }
  if (holding) {
    // The pass did other work and showed it; the question still waits.
    std::string question;
    {
      MutexLock g(mu_);
      question = held_.Question();
    }
    // The lock was released since Holding was read, so the question may be gone by now; an empty
    // one leaves the status alone.
    if (!question.empty()) setMessage(State::kAttention, Attention::kHeldDeletes, question);
    return;
  }
  if (result && result->retry) {
    // Bumped before Delay is read, so the message names the new wait and not the previous one.
    bumpBackoff();
    std::string wait;
    {
      MutexLock g(mu_);
      requestScanLocked();
      wait = detail::retryText(backoff_.Delay());
    }
    setMessage(State::kSyncing, Attention::kNone,
               "Some items still need another go; trying again in " + wait + ".");
    return;
  }
  clearBackoff();
  // A failed or skipped item keeps the new fingerprint from being saved. readServerTree then has
  // no match to offer and fetches the whole tree again, instead of ending early on "unchanged".
  // Until first_sync_done is set, planChanges allows no deletions.
  if (remote && (!result || (result->failed == 0 && result->skipped == 0))) {
    std::string fp = remote->fingerprint;
    (void)saveMeta([&](state::Meta& m) {
      m.last_fingerprint = fp;
      m.first_sync_done = true;
    });
  }
  markUpToDate(base_files);
}

void Engine::Impl::checkUpdate(const Context& ctx) {
  Clock::TimePoint t = now();
  {
    MutexLock g(mu_);
    if (last_update_try_ && t - *last_update_try_ < cfg_.update_interval) return;
    // Set before the call, so a failed check also waits out the interval.
    last_update_try_ = t;
  }
  Result<update::CheckResult> res = cfg_.updates(ctx, version::kVersion);
  if (!res.ok()) return;
  const update::CheckResult& r = *res;
  {
    MutexLock g(mu_);
    if (r.available) {
      status_.update_available = r.latest;
      status_.update_url = r.url;
    } else {
      status_.update_available.clear();
    }
    // Only ever raised here, because refreshRules may have set it from the server's own minimum
    // version.
    if (r.required) status_.update_required = true;
  }
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  (void)saveMeta([&](state::Meta& m) {
    m.last_update_check = secs;
    m.latest_version = r.latest;
    m.min_supported = r.min;
    m.update_url = r.url;
  });
  // No setMessage follows here, so the changed status is published directly, after mu_ is
  // released.
  publish();
}

}  // namespace pellix::engine
