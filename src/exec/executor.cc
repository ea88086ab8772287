// The executor's run loop, its bookkeeping of outcomes and of the base, and
// the working folder.
#include "exec/executor.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "api/errors.h"
#include "base/text.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "pathx/path.h"
#include "status/words.h"

namespace pellix::exec {

// Walks a plan's operations in order, one stretch of equal phase at a time, and turns each
// operation's error into counts, flags and user-facing problems. Control passes from run through
// one to dispatch, which picks the handler; the error it returns goes through record, and on
// failure classify, into res_. Worker threads share res_ under mu_, and stopped reads it before
// each operation, so a fatal error recorded by one thread keeps the others from starting more. The
// working folder must exist before the first operation; if it cannot be made, run gives up and
// asks for a retry.
Error pathNotSafe(std::string at, std::string why, NotSafeReason reason) {
  std::string text = (at.empty() ? std::string("the Pellix Files folder") : at) + ": " + why;
  return Error::New(text).WithDetail(PathNotSafe{std::move(at), std::move(why), reason});
}

Executor::Executor(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here, where Impl is a complete type: the public header only declares it, and unique_ptr
// needs the full type to delete it.
Executor::~Executor() = default;

RunResult Executor::Run(const Context& ctx, const plan::Plan& plan, const plan::RemoteSnapshot& remote,
                     state::Base& base) {
  return impl_->run(ctx, plan, remote, base);
}

// The journal keeps what it learns here for run, which then drops the part-files that no operation
// of its plan resumes. So this has to be called on the same Executor, before Run.
pellix::Result<int> Executor::RecoverStaging(const Context& ctx) {
  return impl_->journal_.RecoverStaging(ctx);
}

Executor::Impl::Impl(Settings s) : s_(std::move(s)) {}

TimePoint Executor::Impl::now() const {
  return s_.now ? s_.now->Now() : std::chrono::system_clock::now();
}

void Executor::Impl::logf(const std::string& line) const {
  if (s_.log) s_.log(line);
}

std::string Executor::Impl::stagingDir() const { return fsx::JoinPath(s_.root, kStagingDirName); }
std::string Executor::Impl::removedDir() const {
  return fsx::JoinPath(stagingDir(), kRemovedDirName);
}

// A date given by the pass wins, so conflicted copies made in one run carry the same date even
// when it goes on past midnight.
std::string Executor::Impl::conflictDate() const {
  if (!s_.date.empty()) return s_.date;
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  std::tm tm{};
#if defined(_WIN32)
  // The Microsoft function takes the result first, the reverse of localtime_r. Both fill the
  // caller's own tm, so workers asking at once do not share a buffer.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  // tm counts years from 1900 and months from 0: year 124, month 4, day 1 gives "2024-05-01".
  return StrFormat("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Error Executor::Impl::ensureStaging() {
  // Once per run: every download asks, and the checks are a few status
  // calls each. Should the folder vanish later, the staging file's creation
  // fails and the download is retried.
  if (staging_ready_.load()) return Error();
  std::string dir = stagingDir();
  // Checked before the folder is made, so that a link or a special item standing in its place is
  // refused and not written through.
  PELLIX_RETURN_IF_ERROR(safeAbsDir(dir));
  PELLIX_RETURN_IF_ERROR(s_.fs->MkdirAll(dir, 0700));
  (void)s_.fs->Hide(dir);  // a visible working folder still works
  // Set last, so a failed attempt leaves the flag clear and the next caller tries again.
  staging_ready_.store(true);
  return Error();
}

// Asked before each phase and each operation; it does not interrupt one that is already running. A
// fatal error is looked at first, so a run that ended for one does not also ask for a retry here
// because its context was cancelled.
bool Executor::Impl::stopped(const Context& ctx) {
  MutexLock g(mu_);
  if (!res_.fatal.ok()) return true;
  if (ctx.Done()) {
    res_.retry = true;
    return true;
  }
  return false;
}

RunResult Executor::Impl::run(const Context& ctx, const plan::Plan& plan,
                           const plan::RemoteSnapshot& remote, state::Base& base) {
  // saveFailed takes mu_ itself, so the ledger must not be flushed while that lock is held; both
  // flushes below come before the final lock.
  ledger_ = std::make_unique<BaseLedger>(
      base, s_.store, [this](std::string_view path) { return leftOut(path); },
      [this](const Error& err) { saveFailed(err); });
  {
    MutexLock g(mu_);
    res_ = RunResult{};
  }
  ids_.Reset(remote);
  names_.Reset(plan.local_names);
  reader_.Watch(plan, remote);
  // No operation has started when this fails, so the counts stay zero.
  if (Error err = ensureStaging(); !err.ok()) {
    MutexLock g(mu_);
    res_.problems.push_back(plan::Problem{
        "", plan::ProblemKind::kDisk,
        "Could not create the working folder inside the Pellix Files folder: " +
            status::plainErr(err) + ".",
        true});
    res_.retry = true;
    ledger_.reset();
    return res_;
  }
  journal_.DropUnclaimedDownloads(plan);

  const auto& ops = plan.ops;
  size_t i = 0;
  while (i < ops.size()) {
    size_t j = i;
    // An operation may carry a phase of its own; otherwise its kind decides. A group is the
    // stretch [i, j) of neighbours in one phase: phases A, A, B, B, B give [0, 2) and [2, 5).
    // Nothing is sorted here, so the plan's order is relied on.
    auto phaseOf = [](const plan::Op& op) {
      return op.phase != plan::OpPhase::kNone ? op.phase : plan::Phase(op.kind);
    };
    const plan::OpPhase phase = phaseOf(ops[i]);
    while (j < ops.size() && phaseOf(ops[j]) == phase) ++j;
    if (stopped(ctx)) break;
    // A lone transfer, or a limit of one at a time, runs on this thread with a slot that belongs
    // to no group.
    if (phase == plan::OpPhase::kTransfer && j - i > 1 && s_.transfers > 1) {
      std::vector<const plan::Op*> group;
      for (size_t k = i; k < j; ++k) group.push_back(&ops[k]);
      runParallel(ctx, group);
    } else {
      for (size_t k = i; k < j; ++k) {
        // Leaves the inner loop only: the flush below still runs for what was done, and the check
        // at the top of the next round ends the run.
        if (stopped(ctx)) break;
        Slot none;
        record(one(ctx, ops[k], none), ops[k]);
      }
    }
    ledger_->Flush();
    i = j;
  }
  ledger_->Flush();
  reader_.Stop();
  ledger_.reset();
  MutexLock g(mu_);
  // Workers add problems in whatever order they finish, so sorting gives the list a steady order.
  plan::sortProblems(res_.problems);
  return res_;
}

void Executor::Impl::runParallel(const Context& ctx, const std::vector<const plan::Op*>& group) {
  // Replacing uploads give their slot up while they wait for a confirming
  // read, so a few more workers stand by to use it.
  bool replacing = false;
  for (const plan::Op* op : group) replacing = replacing || !op->replace_id.empty();
  // The group's size caps the count. With three transfers and ten operations there are 3 workers,
  // or min(3 + 12, 10) = 10 when one of the operations replaces a file.
  const int n = std::min<int>(s_.transfers + (replacing ? kMaxWaitingUploads : 0),
                              static_cast<int>(group.size()));
  TransferSlots slots(s_.transfers, n, group.size());
  std::vector<std::jthread> workers;
  for (int w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      Slot slot(slots);
      // An index taken after the run was stopped is given up without a record, so that operation
      // counts neither as done nor as failed.
      while (std::optional<size_t> k = slots.Take(slot)) {
        bool stop = stopped(ctx);
        if (!stop) {
          plan::Op op = *group[*k];
          // Recorded before the slot is released, so a fatal error is already in res_ when this
          // slot passes on.
          record(one(ctx, op, slot), op);
        }
        slot.Release();
        if (stop) break;
      }
      slots.Leaving();
    });
  }
  workers.clear();  // joins
}

namespace {

// key is ex or lies below it.
bool within(std::string_view key, std::string_view ex) {
  // The character after the prefix must be a slash: with ex "docs", the keys "docs" and "docs/a"
  // match and "docs2" does not.
  return key.size() >= ex.size() && key.compare(0, ex.size(), ex) == 0 &&
         (key.size() == ex.size() || key[ex.size()] == '/');
}

}  // namespace

// Asks for the selection anew on each call, so a change made during the run takes effect from the
// next check. The path is folded to compare it with the selection's keys.
bool Executor::Impl::leftOut(std::string_view path) const {
  if (!s_.excluded || path.empty()) return false;
  std::string key = pathx::Fold(path);
  for (const std::string& ex : s_.excluded()) {
    if (!ex.empty() && within(key, ex)) return true;
  }
  return false;
}

bool Executor::Impl::leftOut(const plan::Op& op) const {
  if (!s_.excluded) return false;
  std::vector<std::string> touched;
  for (std::string_view p : {std::string_view(op.path), std::string_view(op.from)}) {
    if (!p.empty()) touched.push_back(pathx::Fold(p));
  }
  for (const pathx::Path& p : op.paths) touched.push_back(pathx::Fold(p));
  const bool removal =
      op.kind == plan::OpKind::kRemoteDelete || op.kind == plan::OpKind::kLocalTrash;
  // A removal is also checked from above: with "docs/old" left out, trashing "docs" would take it
  // along, so the second test looks for a left-out key below a touched one. Other kinds of
  // operation on "docs" go ahead.
  for (const std::string& ex : s_.excluded()) {
    if (ex.empty()) continue;
    for (const std::string& key : touched) {
      if (within(key, ex) || (removal && within(ex, key))) return true;
    }
  }
  return false;
}

Error Executor::Impl::one(const Context& ctx, const plan::Op& op, Slot& slot) {
  // Whatever the operation recorded goes to the store as soon as it ends,
  // also when it failed after part of its work (a deletion of several
  // items), so that a crash soon after loses none of it.
  BaseLedger::OpScope scope(*ledger_);
  Error err = dispatch(ctx, op, slot);
  scope.Finish();
  return err;
}

Error Executor::Impl::dispatch(const Context& ctx, const plan::Op& op, Slot& slot) {
  using K = plan::OpKind;
  // Comes before the switch so that no handler touches the server or the disk for such an item.
  if (leftOut(op)) {
    return Error::From(kErrSkipped, "left out of sync since the plan was made");
  }
  switch (op.kind) {
    case K::kRemoteRename: return ops_.RemoteRename(ctx, op);
    case K::kRemoteMove: return ops_.RemoteMove(ctx, op);
    case K::kRemoteMkdir: return ops_.RemoteMkdir(ctx, op);
    case K::kRemoteDelete: return ops_.RemoteDelete(ctx, op);
    case K::kUpload: return uploads_.Upload(ctx, op, slot);
    case K::kLocalMkdir: return ops_.LocalMkdir(ctx, op);
    case K::kLocalMove: return ops_.LocalMove(ctx, op);
    case K::kLocalTrash: return ops_.LocalTrash(ctx, op);
    case K::kDownload: return downloads_.Download(ctx, op);
    case K::kConflict: return downloads_.Conflict(ctx, op);
    case K::kConflictRename: return ops_.ConflictRename(ctx, op);
    case K::kAdopt: return ops_.Adopt(ctx, op);
    case K::kForget: return ops_.Forget(op);
    default: return Error::New("unknown operation");
  }
}

void Executor::Impl::record(const Error& err, const plan::Op& op) {
  if (!err.ok() && !Is(err, kErrSkipped)) {
    logf("could not " + std::string(plan::ToString(op.kind)) + " " + op.path + ": " + err.Text());
  }
  // Taken after the log line, because the log callback must not be called under this lock.
  MutexLock g(mu_);
  if (!err.ok() && Is(err, kErrSkipped)) {
    res_.skipped++;
    res_.retry = true;
    return;
  }
  if (!err.ok()) {
    res_.failed++;
    classify(err, op);
    return;
  }
  res_.done++;
  if (plan::ChangesNothing(op.kind)) return;
  plan::Activity a;
  a.at = now();
  a.path = op.path;
  a.kind = op.kind;
  a.action = std::string(plan::ToString(op.kind));
  a.bytes = op.Bytes();
  res_.activity.push_back(std::move(a));
}

// Tries server failures by kind first, then a full disk, then denied access, and ends with a
// general transfer problem. Server kinds without a case fall through to the later checks. record
// calls this with mu_ held, so it must not use addProblem, which takes the same lock.
void Executor::Impl::classify(const Error& err, const plan::Op& op) {
  using api::Kind;
  using PK = plan::ProblemKind;
  std::vector<plan::Problem>* problems = &res_.problems;
  auto add = [&](PK kind, std::string msg, bool retrying) {
    problems->push_back(plan::Problem{op.path, kind, std::move(msg), retrying});
  };
  if (const api::Failure* f = api::AsFailure(err)) {
    switch (f->kind) {
      case Kind::kUnauthorized:
      case Kind::kForbidden:
        // The first fatal error is kept; later ones only add their problem.
        if (res_.fatal.ok()) res_.fatal = err;
        add(PK::kServer, f->UserMessage(), false);
        return;
      case Kind::kQuota:
        res_.quota_hit = true;
        // Keeps the largest refused size, not the sum: refusals of 5000 and 2000 bytes leave 5000.
        res_.quota_shortfall = std::max(res_.quota_shortfall, op.size);
        add(PK::kTooBig, "Not uploaded: your Pellix Files storage is full.", true);
        return;
      case Kind::kTooBig:
        add(PK::kTooBig, "Not uploaded: the file is larger than Pellix Files accepts.", false);
        return;
      case Kind::kRejected:
        add(PK::kServer,
            f->message.empty() ? std::string("Something went wrong. Will try again.")
                               : "Pellix Files refused this item: " + f->message,
            false);
        return;
      case Kind::kNetwork:
      case Kind::kServer:
      case Kind::kBusy:
      case Kind::kBadResponse:
        res_.retry = true;
        add(PK::kTransfer, f->UserMessage(), true);
        return;
      default:
        break;
    }
  }
  if (fsx::IsDiskFull(err)) {
    res_.disk_full = true;
    add(PK::kDisk, "There is not enough free space on this computer for this file.", true);
    return;
  }
  if (fsx::IsPermission(err)) {
    res_.retry = true;
    add(PK::kAccess, "This file is locked or Pellix Files is not allowed to change it.", true);
    return;
  }
  res_.retry = true;
  add(PK::kTransfer,
      "Could not " + std::string(plan::ToString(op.kind)) + ": " + status::plainErr(err) + ".",
      true);
}

// Takes mu_ itself, so a caller must not hold it.
void Executor::Impl::addProblem(plan::Problem p) {
  MutexLock g(mu_);
  res_.problems.push_back(std::move(p));
}

// The ledger's callback for a failed write to the store. The empty path marks a problem of the
// whole folder, not of one item.
void Executor::Impl::saveFailed(const Error& err) {
  logf("could not save the sync state: " + err.Text());
  MutexLock g(mu_);
  res_.problems.push_back(plan::Problem{
      "", plan::ProblemKind::kDisk, "Could not save the sync state: " + status::plainErr(err) + ".",
      true});
  res_.retry = true;
}

}  // namespace pellix::exec
