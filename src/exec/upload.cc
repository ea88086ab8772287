// Uploads: a local file sent to the server, as a zero-byte file in one
// request or through a chunked session whose chunks travel in parallel,
// each with its own SHA-256.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "api/errors.h"
#include "base/crypto.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "pathx/path.h"

namespace pellix::exec {

state::Entry Executor::Impl::fileEntry(std::string_view path, const std::string& id,
                                       const std::string& parent_id, const std::string& name,
                                       const plan::LocalNode& file, int64_t remote_mtime_ms,
                                       const std::string& remote_sha,
                                       const std::string& synced_sha) {
  state::Entry e;
  e.path = std::string(path);
  e.remote_id = id;
  e.remote_parent_id = parent_id;
  e.remote_name = name.empty() ? pathx::Base(path) : name;
  e.remote_size = file.size;
  e.local_size = file.size;
  e.remote_mtime_ms = remote_mtime_ms;
  e.remote_sha = remote_sha;
  e.synced_sha = synced_sha;
  e.local_mtime_unix_nano = file.mtime_nano;
  e.local_ident = file.ident;
  return e;
}

std::string Uploads::lastSHA(std::string_view path) {
  MutexLock g(mu_);
  auto it = uploaded_sha_.find(pathx::Fold(path));
  return it == uploaded_sha_.end() ? std::string() : it->second;
}

void Uploads::setLastSHA(std::string_view path, const std::string& sha) {
  MutexLock g(mu_);
  uploaded_sha_[pathx::Fold(path)] = sha;
}

bool Uploads::knownSession(const std::string& key) {
  MutexLock g(mu_);
  return sessions_.count(key) != 0;
}
void Uploads::rememberSession(const std::string& key) {
  MutexLock g(mu_);
  sessions_.insert(key);
}
void Uploads::forgetSession(const std::string& key) {
  MutexLock g(mu_);
  sessions_.erase(key);
}

Res<std::string> Executor::Impl::hashFile(const Context& ctx, std::string_view path) {
  return hashPath(ctx, names_.Abs(path));
}

Res<std::string> Executor::Impl::hashPath(const Context& ctx, const std::string& abs_path) {
  PELLIX_ASSIGN_OR_RETURN(auto f, s_.fs->Open(abs_path));
  Sha256 h;
  std::string buf(kMiB, '\0');
  for (;;) {
    if (Error e = ctx.Err(); !e.ok()) return e;
    auto n = f->Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      if (Is(n.error(), fsx::kErrEOF)) break;
      return n.error();
    }
    h.Update(buf.data(), *n);
  }
  return HexEncode(h.Final());
}

Res<bool> Uploads::unchangedSince(const plan::LocalNode& file, const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  if (!node || node->is_dir) return false;
  return node->size == file.size && node->mtime_nano == file.mtime_nano;
}

Error Uploads::Upload(const Context& ctx, const plan::Op& op, Slot& slot) {
  PELLIX_RETURN_IF_ERROR(run_.safeUnder(op.path, false));
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  if (!node || node->is_dir || node->size != op.size || node->mtime_nano != op.mtime_nano ||
      (op.ident.Valid() && node->ident.Valid() && !op.ident.Equal(node->ident))) {
    return Error::From(kErrSkipped);
  }
  const plan::LocalNode file = *node;
  auto mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(file.mtime_nano)));
  if (mtime > run_.now() - run_.s_.stable_age) return Error::From(kErrSkipped);
  PELLIX_ASSIGN_OR_RETURN(std::string parent, run_.ids_.ParentOf(op.path));

  if (!op.remote_sha.empty() && op.remote_size == file.size && !op.id.empty()) {
    PELLIX_ASSIGN_OR_RETURN(std::string sha, run_.hashFile(ctx, op.path));
    if (sha == op.remote_sha) {
      run_.ledger_->Put(run_.fileEntry(op.path, op.id, parent, pathx::Base(op.path), file, op.remote_mtime_ms,
                    op.remote_sha, sha));
      return Error();
    }
  }
  const int64_t mtime_ms = file.mtime_nano / 1000000;
  if (file.size > 0) {
    PELLIX_ASSIGN_OR_RETURN(api::UploadResult r, uploadChunked(ctx, file, parent, mtime_ms, op, slot));
    std::string sha = lastSHA(op.path);
    run_.ledger_->Put(run_.fileEntry(op.path, r.file_id, r.parent_id, r.name, file, mtime_ms, sha, sha));
    return Error();
  }
  api::PutEmptyReq req;
  req.name = pathx::Base(op.path);
  req.parent_id = parent;
  req.mtime_ms = mtime_ms;
  req.replace_id = op.replace_id;
  PELLIX_RETURN_IF_ERROR(confirmReplaced(ctx, op, slot));
  auto r = run_.s_.client->PutEmpty(ctx, req);
  if (!r.ok()) {
    if (!api::IsKind(r.error(), api::Kind::kNotFound)) return r.error();
    r = uploadChunked(ctx, file, parent, mtime_ms, op, slot);
    if (!r.ok()) return r.error();
  }
  PELLIX_ASSIGN_OR_RETURN(bool same, unchangedSince(file, op));
  if (!same) return Error::From(kErrSkipped);
  run_.ledger_->Put(run_.fileEntry(op.path, r->file_id, r->parent_id, r->name, file, mtime_ms, kEmptySHA, kEmptySHA));
  return Error();
}

std::optional<api::UploadResult> Uploads::completedInTree(const Context& ctx,
                                                                 const std::string& parent_id,
                                                                 const plan::Op& op,
                                                                 const std::string& sha) {
  auto tree = run_.freshTree(ctx);
  if (!tree.ok()) return std::nullopt;
  const std::string name = pathx::NFC(pathx::Base(op.path));
  for (const api::Item& it : tree->items) {
    if (it.IsDir() || it.sha256 != sha) continue;
    bool match = op.replace_id.empty()
                     ? it.parent_id == parent_id && pathx::NFC(it.name) == name
                     : it.id == op.replace_id;
    if (match) return api::UploadResult{it.id, it.parent_id, it.name, !op.replace_id.empty()};
  }
  return std::nullopt;
}

Res<api::UploadResult> Uploads::uploadChunked(const Context& ctx, const plan::LocalNode& file,
                                                     const std::string& parent_id, int64_t mtime_ms,
                                                     const plan::Op& op, Slot& slot) {
  api::UploadInitReq req;
  req.name = pathx::Base(op.path);
  req.size = file.size;
  req.parent_id = parent_id;
  req.sync = true;
  req.mtime_ms = mtime_ms;
  req.replace_id = op.replace_id;
  PELLIX_ASSIGN_OR_RETURN(api::UploadSession session, run_.s_.client->UploadInit(ctx, req));
  if (session.resumed && !knownSession(session.key)) {
    // Only sessions this executor opened are resumed: a stranger's chunks
    // may be of another version of the file.
    Error err = run_.s_.client->UploadAbort(ctx, session.key);
    if (!err.ok() && !api::IsKind(err, api::Kind::kNotFound)) return err;
    auto again = run_.s_.client->UploadInit(ctx, req);
    if (!again.ok()) return again.error();
    session = std::move(*again);
  }
  const std::string jid = "up:" + pathx::Fold(op.path);
  state::JournalRecord rec;
  rec.id = jid;
  rec.kind = state::JournalKind::kUpload;
  rec.path = op.path;
  rec.upload_key = session.key;
  rec.replace_id = op.replace_id;
  rec.size = file.size;
  rec.mtime_ms = mtime_ms;
  // A session of one chunk left open by a crash costs nothing worth a
  // record: the next upload of the file finds it resumed by a stranger and
  // replaces it. Small files are the many, and this saves two store writes
  // per file.
  const bool journaled = file.size > session.chunk_size;
  if (journaled) run_.journal_.Add(rec);
  auto unjournal = [&] {
    if (journaled) run_.journal_.Del(jid);
  };
  rememberSession(session.key);
  auto abandon = [&] {
    (void)run_.s_.client->UploadAbort(ctx, session.key);
    forgetSession(session.key);
    unjournal();
  };
  auto sha = sendChunks(ctx, file, session, op);
  if (!sha.ok()) {
    if (!api::IsTransient(sha.error())) abandon();
    return sha.error();
  }
  // The server's side first: its read is the slow one, and the local file
  // is looked at again after it.
  if (Error err = confirmReplaced(ctx, op, slot); !err.ok()) {
    if (Is(err, kErrSkipped)) abandon();
    return err;
  }
  PELLIX_ASSIGN_OR_RETURN(bool same, unchangedSince(file, op));
  if (!same) {
    abandon();
    return Error::From(kErrSkipped);
  }
  // Should this run stop between the completion and the base's record of
  // it, the record of what is being completed lets the next run recognise
  // the server's new version as this computer's own (RecordCompletedUploads)
  // rather than take it for another device's change. It goes with the
  // base's record of the upload.
  state::JournalRecord completing = rec;
  completing.sha256 = *sha;
  completing.extra = std::to_string(file.mtime_nano);
  run_.journal_.Add(completing);
  auto done = run_.s_.client->UploadComplete(ctx, session.key, *sha, mtime_ms);
  if (!done.ok()) {
    // The completion may have happened with its answer lost (and a resent
    // request then finds the session gone): the tree holds the file then.
    if (api::IsFatal(done.error())) return done.error();
    auto found = completedInTree(ctx, parent_id, op, *sha);
    if (!found) return done.error();
    done = std::move(*found);
  }
  api::UploadResult r = std::move(*done);
  forgetSession(session.key);
  run_.ledger_->DropJournalWithBase(jid);
  setLastSHA(op.path, *sha);
  return r;
}

Res<std::string> Uploads::sendChunks(const Context& ctx, const plan::LocalNode& file,
                                            const api::UploadSession& session, const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(auto f, run_.s_.fs->Open(run_.names_.Abs(op.path)));
  const int64_t cs = session.chunk_size;
  if (cs < 1 || cs > 64 * kMiB) {
    return Error::New("the upload chunk size Pellix Files asked for is unusable");
  }
  std::set<int64_t> missing(session.missing_chunks.begin(), session.missing_chunks.end());
  auto wanted = [&](int64_t i) {
    if (!missing.empty()) return missing.count(i) != 0;
    return !session.resumed;
  };

  // Chunks go to a fixed set of sender threads through a queue of one: at
  // most chunk_parallel chunks in flight, one waiting, one being read. The
  // chunk hashes are computed by the senders, the whole-file hash by the
  // reader, so hashing runs beside the reading and the sending.
  struct Chunk {
    int64_t index;
    std::string data;
  };
  std::mutex qmu;
  std::condition_variable_any qcv;
  std::deque<Chunk> queue;
  // Chunk buffers are reused: a fresh multi-megabyte allocation per chunk
  // costs its page faults every time.
  std::vector<std::string> spare;
  bool closed = false;
  Error first;  // guarded by qmu
  std::atomic<int64_t> done{0};
  auto failed = [&] {
    std::lock_guard<std::mutex> g(qmu);
    return !first.ok();
  };
  std::vector<std::jthread> senders;
  for (int w = 0; w < run_.s_.chunk_parallel; ++w) {
    senders.emplace_back([&] {
      for (;;) {
        Chunk c;
        {
          std::unique_lock<std::mutex> l(qmu);
          qcv.wait(l, [&] { return closed || !queue.empty(); });
          if (queue.empty()) return;
          c = std::move(queue.front());
          queue.pop_front();
        }
        qcv.notify_all();
        Error err = run_.s_.client->UploadChunk(ctx, session.key, c.index, c.data, Sha256Hex(c.data));
        const int64_t len = static_cast<int64_t>(c.data.size());
        {
          std::lock_guard<std::mutex> g(qmu);
          spare.push_back(std::move(c.data));
          if (!err.ok() && first.ok()) first = err;
        }
        qcv.notify_all();
        if (!err.ok()) continue;
        int64_t d = done.fetch_add(len) + len;
        if (run_.s_.progress) run_.s_.progress(plan::Progress{op.path, plan::OpKind::kUpload, d, file.size});
      }
    });
  }
  Sha256 whole;
  Error read_err;
  // The file is read only up to the size it had when the session opened: a
  // file that grew meanwhile is caught by the check after the chunks.
  int64_t offset = 0;
  for (int64_t i = 0; offset < file.size; ++i) {
    if (failed() || ctx.Done()) break;
    std::string buf;
    {
      std::lock_guard<std::mutex> g(qmu);
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      }
    }
    buf.resize(static_cast<size_t>(std::min(cs, file.size - offset)));
    size_t have = 0;
    bool eof = false;
    while (have < buf.size()) {
      auto n = f->Read(std::span<char>(buf.data() + have, buf.size() - have));
      if (!n.ok()) {
        if (Is(n.error(), fsx::kErrEOF)) {
          eof = true;
        } else {
          read_err = n.error();
        }
        break;
      }
      have += *n;
    }
    if (!read_err.ok()) break;
    buf.resize(have);
    if (have == 0) break;
    offset += static_cast<int64_t>(have);
    whole.Update(buf.data(), have);
    if (wanted(i)) {
      std::unique_lock<std::mutex> l(qmu);
      ctx.Wait(l, qcv, [&] { return queue.empty() || !first.ok(); });
      if (!first.ok() || ctx.Done()) break;
      queue.push_back(Chunk{i, std::move(buf)});
      l.unlock();
      qcv.notify_all();
    } else {
      done.fetch_add(static_cast<int64_t>(have));
      std::lock_guard<std::mutex> g(qmu);
      spare.push_back(std::move(buf));
    }
    if (eof) break;
  }
  {
    std::lock_guard<std::mutex> g(qmu);
    closed = true;
    if (ctx.Done() || !first.ok() || !read_err.ok()) queue.clear();
  }
  qcv.notify_all();
  senders.clear();
  if (!first.ok()) return first;
  if (!read_err.ok()) return read_err;
  if (Error e = ctx.Err(); !e.ok()) {
    api::Failure fl;
    fl.kind = api::Kind::kNetwork;
    fl.action = "upload";
    fl.cause = e;
    return api::ToError(fl);
  }
  return HexEncode(whole.Final());
}

}  // namespace pellix::exec
