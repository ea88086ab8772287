// How the confirming reads are shared. While an upload waits it gives its
// transfer slot up (it moves no bytes), so the uploads behind it can get
// ready in time for the same read; a read waits for them at most as long as
// the last read took (and never once all the group's workers wait), which
// keeps reads to about half of a busy phase. What stays open is the time
// from that read on the server to the completion there: the rest of one
// tree answer and one request. This computer's own completions change the
// fingerprint, so in a phase of many replacing uploads most reads are whole
// trees, one per group.
#include "exec/confirming_reader.h"

#include <algorithm>
#include <chrono>

#include "api/errors.h"
#include "exec/executor_internal.h"

namespace pellix::exec {

void ConfirmingReader::Watch(const plan::Plan& plan, const plan::RemoteSnapshot& remote) {
  std::lock_guard<std::mutex> g(mu_);
  reads_started_ = 0;
  versions_seq_ = 0;
  busy_ = false;
  waiting_ = 0;
  last_read_ = {};
  err_seq_ = 0;
  err_ = Error();
  known_fp_ = remote.fingerprint;
  versions_.clear();
  for (const plan::Op& op : plan.ops) {
    if (op.kind != plan::OpKind::kUpload || op.replace_id.empty()) continue;
    versions_[op.replace_id] =
        RemoteVersion{true, false, op.remote_size, op.remote_mtime_ms, op.remote_sha};
  }
}

uint64_t ConfirmingReader::BeginRead() {
  std::lock_guard<std::mutex> g(mu_);
  return ++reads_started_;
}

void ConfirmingReader::NoteTree(uint64_t seq, const std::string& sent, const api::Tree& tree) {
  {
    std::lock_guard<std::mutex> g(mu_);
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
  cv_.notify_all();
}

void ConfirmingReader::readLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!cv_.wait(l, stop, [&] { return read_posted_; })) return;
    read_posted_ = false;
    const uint64_t seq = read_seq_;
    const std::string sent = read_sent_;
    const Context ctx = *read_ctx_;
    read_ctx_.reset();
    l.unlock();
    const auto began = std::chrono::steady_clock::now();
    Error err;
    {
      auto tree = client_->SyncTree(ctx, sent);
      if (tree.ok()) {
        NoteTree(seq, sent, *tree);
      } else {
        err = tree.error();
      }
    }
    l.lock();
    last_read_ = std::chrono::steady_clock::now() - began;
    busy_ = false;
    if (!err.ok()) {
      err_seq_ = seq;
      err_ = err;
    }
    cv_.notify_all();
  }
}

pellix::Result<bool> ConfirmingReader::Confirm(const Context& ctx, const plan::Op& op, Slot& slot) {
  if (op.replace_id.empty()) return true;
  slot.Release();
  RemoteVersion now;
  {
    std::unique_lock<std::mutex> l(mu_);
    // A read counts only when it began after this point.
    const uint64_t need = reads_started_;
    int led = 0;
    waiting_++;
    struct Leave {
      int& n;
      ~Leave() { n--; }
    } leave{waiting_};
    cv_.notify_all();  // a gathering read may now be full
    while (versions_seq_ <= need) {
      if (err_seq_ > need) return err_;
      if (busy_) {
        ctx.Wait(l, cv_, [&] {
          return !busy_ || versions_seq_ > need || err_seq_ > need;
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
      busy_ = true;
      // Gathering: the time to wait changes no one's risk, what stays open
      // runs from the read on.
      const int workers = slot.Workers();
      if (workers > 1 && last_read_.count() > 0) {
        const std::chrono::steady_clock::duration most = std::chrono::seconds(1);
        ctx.WaitFor(l, cv_, std::min(last_read_, most),
                    [&] { return waiting_ >= workers; });
      }
      read_seq_ = ++reads_started_;
      read_sent_ = known_fp_;
      read_ctx_ = ctx;
      read_posted_ = true;
      if (!reader_.joinable()) {
        reader_ = std::jthread([this](std::stop_token stop) { readLoop(std::move(stop)); });
      }
      cv_.notify_all();
    }
    auto it = versions_.find(op.replace_id);
    if (it == versions_.end()) return true;  // not from this run's plan: nothing to compare
    now = it->second;
  }
  bool same = now.present && !now.is_dir && now.size == op.remote_size;
  if (same) {
    // The content hash decides when both sides have one; a changed time
    // with the same content loses nothing.
    same = !now.sha.empty() && !op.remote_sha.empty() ? now.sha == op.remote_sha
                                                      : now.mtime_ms == op.remote_mtime_ms;
  }
  return same;
}

void ConfirmingReader::Stop() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

}  // namespace pellix::exec
