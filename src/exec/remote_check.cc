// The server versions replacing uploads depend on. An upload that replaces
// a file names it by id, and the server puts the new content in place
// whatever it holds by then: were another device's edit to land while this
// computer's upload ran, completing the upload would remove that edit from
// everywhere. So the completion waits for a tree read that began after it
// asked, and goes ahead only when the file is still the version the plan
// saw. What stays open is the time from that read on the server to the
// completion there: the rest of one tree answer and one request.
//
// Reads are shared, one at a time: every upload that asks while one is
// gathered or under way waits for the next, which serves them all. While
// an upload waits it gives its transfer slot up (it moves no bytes), so
// the uploads behind it can get ready in time for the same read; a read
// waits for them at most as long as the last read took (and never once all
// the group's workers wait), which keeps reads to about half of a busy
// phase. Each read offers the fingerprint of the newest tree seen, so a
// server nothing changed on answers "unchanged" without a tree; this
// computer's own completions change it, so in a phase of many replacing
// uploads most reads are whole trees, one per group. The tree reads that
// settle lost answers (freshTree) keep the same record.
#include <algorithm>
#include <chrono>

#include "api/errors.h"
#include "exec/executor_internal.h"

namespace pellix::exec {

void Executor::Impl::watchReplaced(const plan::Plan& plan, const plan::RemoteSnapshot& remote) {
  std::lock_guard<std::mutex> g(tree_mu_);
  reads_started_ = 0;
  versions_seq_ = 0;
  check_busy_ = false;
  check_waiting_ = 0;
  last_read_ = {};
  check_err_seq_ = 0;
  check_err_ = Error();
  known_fp_ = remote.fingerprint;
  versions_.clear();
  for (const plan::Op& op : plan.ops) {
    if (op.kind != plan::OpKind::kUpload || op.replace_id.empty()) continue;
    versions_[op.replace_id] =
        RemoteVersion{true, false, op.remote_size, op.remote_mtime_ms, op.remote_sha};
  }
}

uint64_t Executor::Impl::beginTreeRead() {
  std::lock_guard<std::mutex> g(tree_mu_);
  return ++reads_started_;
}

void Executor::Impl::noteTree(uint64_t seq, const std::string& sent, const api::Tree& tree) {
  {
    std::lock_guard<std::mutex> g(tree_mu_);
    if (tree.unchanged) {
      // Only an answer about the tree the versions come from confirms them;
      // one about an older fingerprint (a newer read finished first), or
      // naming another fingerprint, says nothing.
      if (!sent.empty() && sent == known_fp_ &&
          (tree.fingerprint.empty() || tree.fingerprint == sent)) {
        versions_seq_ = std::max(versions_seq_, seq);
      }
    } else if (seq > versions_seq_) {
      versions_seq_ = seq;
      known_fp_ = tree.fingerprint;
      for (auto& [id, v] : versions_) v.present = false;
      if (!versions_.empty()) {
        for (const api::Item& it : tree.items) {
          auto v = versions_.find(it.id);
          if (v == versions_.end()) continue;
          v->second = RemoteVersion{true, it.IsDir(), it.size, it.mtime_ms, it.sha256};
        }
      }
    }
  }
  tree_cv_.notify_all();
}

void Executor::Impl::readLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> l(tree_mu_);
  for (;;) {
    if (!tree_cv_.wait(l, stop, [&] { return read_posted_; })) return;
    read_posted_ = false;
    const uint64_t seq = read_seq_;
    const std::string sent = read_sent_;
    const Context ctx = *read_ctx_;
    read_ctx_.reset();
    l.unlock();
    const auto began = std::chrono::steady_clock::now();
    Error err;
    {
      auto tree = s_.client->SyncTree(ctx, sent);
      if (tree.ok()) {
        noteTree(seq, sent, *tree);
      } else {
        err = tree.error();
      }
    }
    l.lock();
    last_read_ = std::chrono::steady_clock::now() - began;
    check_busy_ = false;
    if (!err.ok()) {
      check_err_seq_ = seq;
      check_err_ = err;
    }
    tree_cv_.notify_all();
  }
}

Error Executor::Impl::confirmReplaced(const Context& ctx, const plan::Op& op) {
  if (op.replace_id.empty()) return Error();
  releaseSlot();
  RemoteVersion now;
  {
    std::unique_lock<std::mutex> l(tree_mu_);
    // A read counts only when it began after this point.
    const uint64_t need = reads_started_;
    int led = 0;
    check_waiting_++;
    struct Leave {
      int& n;
      ~Leave() { n--; }
    } leave{check_waiting_};
    tree_cv_.notify_all();  // a gathering read may now be full
    while (versions_seq_ <= need) {
      if (check_err_seq_ > need) return check_err_;
      if (check_busy_) {
        ctx.Wait(l, tree_cv_, [&] {
          return !check_busy_ || versions_seq_ > need || check_err_seq_ > need;
        });
        if (ctx.Done()) {
          api::Failure fl;
          fl.kind = api::Kind::kNetwork;
          fl.action = "sync_tree";
          fl.cause = ctx.Err();
          return api::ToError(fl);
        }
        continue;
      }
      // Answers that confirm nothing (an "unchanged" about another
      // fingerprint) are not asked for without end.
      if (led++ == kFetchAttempts) {
        return Error::New("Pellix Files did not say whether the file changed there");
      }
      check_busy_ = true;
      // Gathering: the time to wait changes no one's risk, what stays open
      // runs from the read on.
      const int workers = groupWorkers();
      if (workers > 1 && last_read_.count() > 0) {
        const std::chrono::steady_clock::duration most = std::chrono::seconds(1);
        ctx.WaitFor(l, tree_cv_, std::min(last_read_, most),
                    [&] { return check_waiting_ >= workers; });
      }
      read_seq_ = ++reads_started_;
      read_sent_ = known_fp_;
      read_ctx_ = ctx;
      read_posted_ = true;
      if (!reader_.joinable()) {
        reader_ = std::jthread([this](std::stop_token stop) { readLoop(std::move(stop)); });
      }
      tree_cv_.notify_all();
    }
    auto it = versions_.find(op.replace_id);
    if (it == versions_.end()) return Error();  // not from this run's plan: nothing to compare
    now = it->second;
  }
  bool same = now.present && !now.is_dir && now.size == op.remote_size;
  if (same) {
    // The content hash decides when both sides have one; a changed time
    // with the same content loses nothing.
    same = !now.sha.empty() && !op.remote_sha.empty() ? now.sha == op.remote_sha
                                                      : now.mtime_ms == op.remote_mtime_ms;
  }
  if (same) return Error();
  logf("not replacing " + op.path + ": it changed on Pellix Files during the upload");
  addProblem(plan::Problem{op.path, plan::ProblemKind::kSkipped,
                           "This file changed on Pellix Files while your version was being "
                           "uploaded, so it was not replaced. Both versions will be kept.",
                           true});
  return Error::From(kErrSkipped);
}

}  // namespace pellix::exec
