// Downloads and conflicts: the server's file fetched into a staging file in
// the working folder (resumed with a ranged request), verified by size and
// SHA-256, and moved into place without ever replacing anything; a local
// file that changed meanwhile is set aside as a conflicted copy first.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "base/crypto.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "fsx/unique_sibling.h"
#include "pathx/names.h"
#include "pathx/path.h"

namespace pellix::exec {
namespace {

// fetch turns these errors back into an api::Failure to decide about another attempt. The ones
// built here set no server_code and are never given the expired-signature kind, so they end the
// fetch at once.
Error failure(api::Kind kind, std::string message) {
  api::Failure f;
  f.kind = kind;
  f.action = "download";
  f.message = std::move(message);
  return api::ToError(f);
}

std::string hexName(std::string_view prefix, std::string_view key, std::string_view id,
                    std::string_view suffix) {
  // The NUL between key and id keeps pairs apart that would otherwise join to the same text, such
  // as "ab" with "c" and "a" with "bc". The first 8 bytes of the digest give 16 hex digits, and
  // the same pair gives the same name on a later pass.
  std::string in(key);
  in.push_back('\0');
  in.append(id);
  Sha256Digest d = Sha256Of(in);
  return std::string(prefix) +
         HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8)) +
         std::string(suffix);
}

constexpr char kMsgChangedWhileDownloading[] =
    "This file changed on this computer while the Pellix Files version was downloading, so your "
    "version was kept as a conflicted copy.";
constexpr char kMsgChangedBoth[] =
    "This file was changed in two places. The Pellix Files version keeps the name and your "
    "version was saved next to it as a conflicted copy.";


// Receives the body into a small ring of 1 MiB blocks while one thread
// writes them to the staging file and another hashes them, so receiving,
// writing and hashing overlap instead of taking turns. At most
// remote_size - *have + 1 bytes are read, so one byte too many is noticed.
Error copyBody(api::Body& body, fsx::File& out, Sha256& h, const plan::Op& op, int64_t* have,
               const std::function<void(const plan::Progress&)>& progress) {
  constexpr size_t kBlocks = 8;
  constexpr size_t kSyncEvery = 16;
  // With remote_size 10 and *have 4 the limit is 7, so at most 11 bytes can be counted in total.
  // fetchOnce sees 11 > 10 and knows the body was too long.
  int64_t limit = op.remote_size - *have + 1;
  if (limit <= kMiB) {
    // One block: nothing to overlap, and small files are the many.
    std::string buf(static_cast<size_t>(limit), '\0');
    size_t n = 0;
    while (n < buf.size()) {
      auto r = body.Read(buf.data() + n, buf.size() - n);
      // An error here returns before anything is written or hashed, so the staging file, the hash
      // and *have still agree on the old length.
      if (!r.ok()) return r.error();
      if (*r == 0) break;
      n += *r;
    }
    auto w = out.Write(std::span<const char>(buf.data(), n));
    if (!w.ok()) return w.error();
    h.Update(buf.data(), n);
    *have += static_cast<int64_t>(n);
    // Here progress runs on the caller's thread; in the ring below it runs on the writer thread,
    // so a callback must cope with both.
    if (progress) progress(plan::Progress{op.path, plan::OpKind::kDownload, *have, op.remote_size});
    return Error();
  }
  struct Block {
    std::string data = std::string(kMiB, '\0');
    size_t n = 0;
  };
  std::vector<Block> ring(kBlocks);
  std::mutex mu;
  std::condition_variable cv;
  // These count finished blocks. Block i lives in slot i % kBlocks and belongs to the receiver
  // until produced passes i, then to the writer and the hasher, which only read it, until both
  // their counts pass i. The counts, ended and write_err are shared under mu; read_err belongs to
  // the receiving thread alone.
  size_t produced = 0, written = 0, hashed = 0;
  bool ended = false;
  Error read_err, write_err;
  // Reads write_err, so while the threads run it must be called with mu held, as the wait
  // conditions do.
  auto stopping = [&] { return !write_err.ok(); };
  std::jthread writer([&] {
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return produced > i || ended; });
        // ended alone does not stop the writer: blocks already produced are written first. After a
        // broken connection the staging file thus keeps every full or partial block that arrived,
        // and a later attempt can resume behind them.
        if (produced <= i) return;
      }
      Block& b = ring[i % kBlocks];
      // No lock is needed for the block itself, because the receiver does not refill the slot
      // before written has passed i.
      auto w = out.Write(std::span<const char>(b.data.data(), b.n));
      // Flushing as it goes lets the disk work while bytes still arrive;
      // the final flush then has little left to do.
      if (w.ok() && i % kSyncEvery == kSyncEvery - 1) {
        if (Error e = out.Sync(); !e.ok()) w = e;
      }
      int64_t now_have;
      {
        std::lock_guard<std::mutex> g(mu);
        if (!w.ok()) {
          write_err = w.error();
          // Wakes the receiver, which may be waiting for a free slot, and the hasher, which may be
          // waiting for a block; both then see the error and stop. *have is not raised for the
          // failed block.
          cv.notify_all();
          return;
        }
        written = i + 1;
        *have += static_cast<int64_t>(b.n);
        // The total is copied under the lock so that the progress callback can run without it and
        // a slow one does not block the other threads through mu.
        now_have = *have;
      }
      cv.notify_all();
      if (progress) progress(plan::Progress{op.path, plan::OpKind::kDownload, now_have, op.remote_size});
    }
  });
  std::jthread hasher([&] {
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return produced > i || ended || stopping(); });
        // After a write error the remaining blocks need no hashing, since copyBody returns an
        // error and the digest is not used.
        if (produced <= i || stopping()) return;
      }
      Block& b = ring[i % kBlocks];
      h.Update(b.data.data(), b.n);
      {
        std::lock_guard<std::mutex> g(mu);
        hashed = i + 1;
      }
      cv.notify_all();
    }
  });
  for (size_t i = 0; limit > 0; ++i) {
    {
      std::unique_lock<std::mutex> l(mu);
      // A slot is free once the slower of the two threads is done with it. For i = 8 with 3 blocks
      // written and 1 hashed, 8 - 1 = 7 < 8, so slot 0 can be refilled; with none hashed, 8 - 0 =
      // 8 and the receiver waits.
      cv.wait(l, [&] { return i - std::min(written, hashed) < kBlocks || stopping(); });
      if (stopping()) break;
    }
    Block& b = ring[i % kBlocks];
    b.n = 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(limit, kMiB));
    bool end = false;
    // A read may return less than asked for, so the block is filled in a loop; it stays short only
    // at the limit, at the end of the body or on an error.
    while (b.n < want) {
      auto n = body.Read(b.data.data() + b.n, want - b.n);
      if (!n.ok()) {
        read_err = n.error();
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      b.n += *n;
    }
    limit -= static_cast<int64_t>(b.n);
    // A partly filled block is handed on even after a read error, so its bytes count for a resume.
    // An empty one is not, and produced stays as it was.
    if (b.n > 0) {
      std::lock_guard<std::mutex> g(mu);
      produced = i + 1;
    }
    cv.notify_all();
    if (end || !read_err.ok()) break;
  }
  {
    // Set under the lock so that a thread which has just checked its condition and is about to
    // sleep cannot miss the change.
    std::lock_guard<std::mutex> g(mu);
    ended = true;
  }
  cv.notify_all();
  // Both threads must have ended before the errors are read here and before the caller uses the
  // file, the hash and *have again.
  writer.join();
  hasher.join();
  if (!read_err.ok()) return read_err;
  return write_err;
}

}  // namespace

std::string StagingName(std::string_view key, std::string_view id) {
  return hexName("dl-", key, id, ".part");
}

// The folded path makes spellings that fold alike share one part file, while another item id gives
// another name. The content version is not part of the name, so a part of an older version can be
// found again; the checksum comparison in fetch and fetchOnce catches that when the server gave a
// checksum.
std::string Executor::Impl::stagingName(const plan::Op& op) const {
  return StagingName(pathx::Fold(op.path), op.id);
}

// Checks the parents before creating them, fetches into the staging file and only then lets
// promote touch the final name. A failed fetch therefore leaves an existing local file as it was.
Error Downloads::Download(const Context& ctx, const plan::Op& op) {
  PELLIX_RETURN_IF_ERROR(run_.ensureStaging());
  PELLIX_RETURN_IF_ERROR(run_.safeUnder(std::string(pathx::Parent(op.path)), true));
  PELLIX_RETURN_IF_ERROR(run_.guard_.ParentsNotRespelled(op.path));
  if (op.remote_size > kMaxRemoteSize || op.remote_size < 0) {
    return Error::New("the size Pellix Files reported for this file is impossible");
  }
  PELLIX_RETURN_IF_ERROR(run_.s_.fs->MkdirAll(fsx::ParentDir(run_.names_.Abs(op.path)), 0755));
  auto free = run_.s_.fs->DiskFree(run_.stagingDir());
  // Asks for room for the whole file even if a part is already staged. If the free space cannot be
  // determined the download goes ahead, and a full disk shows up as a write error.
  if (free.ok() && *free < static_cast<uint64_t>(op.remote_size + kDownloadSpare)) {
    return Error::Wrap(Error::From(fsx::kErrDiskFull),
                       pathx::Base(op.path) + " needs " + std::to_string(op.remote_size) + " bytes");
  }
  std::string staging = fsx::JoinPath(run_.stagingDir(), run_.stagingName(op));
  PELLIX_ASSIGN_OR_RETURN(std::string hash, fetch(ctx, staging, op));
  return promote(staging, hash, op);
}

// Returns the hash of a complete staging file. Each attempt measures the file anew and continues
// from its length. The journal record is deleted only on success, so after an error it still names
// the part for a later pass.
Res<std::string> Downloads::fetch(const Context& ctx, const std::string& staging,
                                       const plan::Op& op) {
  const std::string jid = "dl:" + pathx::Fold(op.path);
  state::JournalRecord rec;
  rec.id = jid;
  rec.kind = state::JournalKind::kDownload;
  rec.path = op.path;
  rec.staging = staging;
  rec.remote_id = op.id;
  rec.size = op.remote_size;
  rec.sha256 = op.remote_sha;
  // A small file comes in one answer: after a crash it is simply fetched
  // again, so it needs no record (two store writes fewer per file).
  const bool journaled = op.remote_size > kSmallTransfer || run_.journal_.RecordedBefore(jid);
  if (journaled) run_.journal_.Add(rec);
  auto unjournal = [&] {
    if (journaled) run_.journal_.Del(jid);
  };
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    int64_t present = 0;
    bool exists = false;
    // Lstat does not follow a link, and whatever is not a regular file counts as absent; fetchOnce
    // then clears the name and creates the file itself.
    if (auto info = run_.s_.fs->Lstat(staging); info.ok() && info->IsRegular() && !info->is_dir) {
      exists = true;
      present = info->size;
      // More bytes than the server's file has cannot be a beginning of it, so the download starts
      // from zero.
      if (present > op.remote_size) {
        (void)run_.s_.fs->Remove(staging);
        present = 0;
        exists = false;
      }
    }
    // exists is needed besides present because of empty files: with remote_size 0 a missing
    // staging file also gives present == 0, but it must still be created by fetchOnce.
    if (exists && present == op.remote_size) {
      // Complete already (an earlier attempt or pass ended after the last
      // byte): verify it rather than ask for an empty range.
      PELLIX_ASSIGN_OR_RETURN(std::string hash, run_.hashPath(ctx, staging));
      if (op.remote_sha.empty() || hash == op.remote_sha) {
        unjournal();
        return hash;
      }
      (void)run_.s_.fs->Remove(staging);
      present = 0;
    }
    // Each attempt asks for a new link, which is what lets the one after an expired signature
    // succeed. The part received so far is kept in that case.
    PELLIX_ASSIGN_OR_RETURN(std::string link, run_.s_.client->SignedURL(ctx, op.id, run_.s_.signed_url_ttl));
    auto hash = fetchOnce(ctx, staging, link, present, op);
    if (hash.ok()) {
      unjournal();
      return hash;
    }
    const api::Failure* f = api::AsFailure(hash.error());
    if (f != nullptr && f->kind == api::Kind::kSignatureExpired) continue;
    // The server refused to continue at this offset. Without the part the next attempt asks from
    // byte 0.
    if (f != nullptr && (f->server_code == "no_range" || f->server_code == "bad_range")) {
      (void)run_.s_.fs->Remove(staging);
      continue;
    }
    return hash.error();
  }
  return failure(api::Kind::kNetwork, "the download could not be completed");
}

Res<std::string> Downloads::fetchOnce(const Context& ctx, const std::string& staging,
                                           const std::string& link, int64_t present,
                                           const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(api::DownloadStream dl, run_.s_.client->Download(ctx, link, present));
  // A negative total skips this check. A different one means the planned size no longer holds, so
  // the part is of no use either.
  if (dl.total >= 0 && dl.total != op.remote_size) {
    (void)run_.s_.fs->Remove(staging);
    return failure(api::Kind::kNotFound,
                   "the file changed on Pellix Files while it was being downloaded");
  }
  // The hash is computed as the bytes arrive (the part already present is
  // read once first), so a finished download is not read again.
  Sha256 h;
  std::unique_ptr<fsx::File> out;
  if (present == 0) {
    (void)run_.s_.fs->Remove(staging);
    PELLIX_ASSIGN_OR_RETURN(out, run_.s_.fs->CreateExcl(staging, 0600));
  } else {
    // The length was measured before two requests to the server, so the file is looked at again
    // before it is opened and trusted as a beginning.
    auto info = run_.s_.fs->Lstat(staging);
    if (!info.ok() || !info->IsRegular() || info->is_dir) {
      (void)run_.s_.fs->Remove(staging);
      return failure(api::Kind::kNetwork, "the part-downloaded file was replaced, so the download starts again");
    }
    PELLIX_ASSIGN_OR_RETURN(out, run_.s_.fs->OpenForAppend(staging));
    std::string buf(kMiB, '\0');
    int64_t left = present;
    while (left > 0) {
      auto n = out->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, kMiB))));
      if (!n.ok()) {
        (void)out->Close();
        if (Is(n.error(), fsx::kErrEOF)) {
          return failure(api::Kind::kNetwork, "the part-downloaded file was replaced, so the download starts again");
        }
        return n.error();
      }
      h.Update(buf.data(), *n);
      left -= static_cast<int64_t>(*n);
    }
    auto pos = out->Seek(present, fsx::Whence::kStart);
    if (!pos.ok()) {
      (void)out->Close();
      return pos.error();
    }
  }
  int64_t have = present;
  Error copy_err = copyBody(*dl.body, *out, h, op, &have, run_.s_.progress);
  dl.body.reset();
  // Flush and close also run after a failed copy, so that what arrived is kept for a resume; the
  // copy's error is still the one reported first.
  Error sync_err = out->Sync();
  Error close_err = out->Close();
  if (!copy_err.ok()) return copy_err;
  if (!sync_err.ok()) return sync_err;
  if (!close_err.ok()) return close_err;
  if (have > op.remote_size) {
    (void)run_.s_.fs->Remove(staging);
    return failure(api::Kind::kBadResponse,
                   "Pellix Files sent more data than the file's size, so the download was abandoned");
  }
  // The part stays in place here, unlike in the cases around it: its bytes are a usable beginning
  // for the next pass.
  if (have < op.remote_size) {
    return failure(api::Kind::kNetwork, "the download stopped early");
  }
  std::string hash = HexEncode(h.Final());
  if (!op.remote_sha.empty() && hash != op.remote_sha) {
    (void)run_.s_.fs->Remove(staging);
    return failure(api::Kind::kBadResponse, "the downloaded file did not match the server's checksum");
  }
  return hash;
}

// Frees the name by renaming, never by copying or replacing: if the chosen conflict name is taken
// in the meantime, the rename fails and the file stays. On success the base entry for the path is
// dropped. A file that is already gone counts as success, as there is nothing to keep.
Error Downloads::keepLocalAsConflict(std::string_view path) {
  PELLIX_RETURN_IF_ERROR(run_.safeLeaf(path));
  std::string name = pathx::ConflictName(pathx::Base(path), run_.s_.computer, run_.conflictDate());
  std::string local = run_.names_.Abs(path);
  std::string dir = fsx::ParentDir(local);
  PELLIX_ASSIGN_OR_RETURN(std::string free, run_.guard_.FreeSibling(dir, name));
  Error err = run_.s_.fs->RenameNoReplace(local, fsx::JoinPath(dir, free));
  if (err.ok()) {
    run_.names_.Gone(path);
    run_.ledger_->Drop(pathx::Fold(path));
    return Error();
  }
  if (fsx::IsNotExist(err)) return Error();
  return err;
}

Error Downloads::promote(const std::string& staging, const std::string& hash,
                              const plan::Op& op) {
  // Must come before the rename and before the staging file is examined below, since that time is
  // what the base records.
  if (op.remote_mtime_ms > 0) {
    (void)run_.s_.fs->Chtimes(staging, TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                                      std::chrono::milliseconds(op.remote_mtime_ms))));
  }
  PELLIX_RETURN_IF_ERROR(run_.safeLeaf(op.path));
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  // A file this replaces keeps its name on disk; a new one gets the
  // server's name.
  const std::string local = node ? run_.names_.Abs(op.path) : run_.names_.AbsNew(op.path);
  const std::string jid = "dl:" + pathx::Fold(op.path);
  std::string aside;
  if (node) {
    const plan::LocalNode& n = *node;
    if (n.is_dir) return Error::From(kErrSkipped);
    // An empty op.from makes whatever file is found here unexpected. Otherwise size and time must
    // match the plan, and the identity too when both are known: planned 100 bytes but 120 found
    // means the file is kept as a conflicted copy.
    bool expected = !op.from.empty() && n.size == op.size && n.mtime_nano == op.mtime_nano &&
                    !(op.ident.Valid() && n.ident.Valid() && !op.ident.Equal(n.ident));
    if (!expected) {
      PELLIX_RETURN_IF_ERROR(keepLocalAsConflict(op.path));
      run_.addProblem(plan::Problem{op.path, plan::ProblemKind::kConflict, kMsgChangedWhileDownloading, false});
    } else {
      // The version the base knows is moved into the working folder, checked
      // once more there (an edit may have landed after the look above) and
      // only then replaced; the journal names it so that a crash in between
      // puts it back.
      PELLIX_ASSIGN_OR_RETURN(aside, fsx::UniqueSibling(*run_.s_.fs, run_.stagingDir(),
                                                        hexName("prev-", pathx::Fold(op.path), op.id, ""),
                                                        nullptr));
      aside = fsx::JoinPath(run_.stagingDir(), aside);
      state::JournalRecord rec;
      rec.id = jid;
      rec.kind = state::JournalKind::kDownload;
      rec.path = op.path;
      rec.staging = staging;
      rec.remote_id = op.id;
      rec.size = op.remote_size;
      rec.sha256 = op.remote_sha;
      rec.extra = aside;
      run_.journal_.Add(rec);
      Error mv = run_.s_.fs->RenameNoReplace(local, aside);
      // Nothing was moved, so the record naming aside must go. A file that vanished means the plan
      // is outdated, and the operation is left to a later pass.
      if (!mv.ok()) {
        run_.journal_.Del(jid);
        if (fsx::IsNotExist(mv)) return Error::From(kErrSkipped);
        return mv;
      }
      auto info = run_.s_.fs->Lstat(aside);
      bool same = info.ok() && info->size == op.size && info->MtimeNano() == op.mtime_nano;
      if (same && op.ident.Valid()) {
        fsx::FileID id = run_.s_.fs->Identity(aside, *info);
        if (id.Valid() && !op.ident.Equal(id)) same = false;
      }
      if (!same) {
        // The edited file returns under a conflict name, not its own, because the download is
        // about to take that one. Clearing aside afterwards keeps the later steps from restoring
        // or deleting it.
        std::string name = pathx::ConflictName(pathx::Base(op.path), run_.s_.computer, run_.conflictDate());
        std::string dir = fsx::ParentDir(local);
        auto free = run_.guard_.FreeSibling(dir, name);
        Error back = free.ok() ? run_.s_.fs->RenameNoReplace(aside, fsx::JoinPath(dir, *free)) : free.error();
        if (!back.ok()) return back;  // the journal still names it
        run_.journal_.Del(jid);
        run_.ledger_->Drop(pathx::Fold(op.path));
        run_.addProblem(plan::Problem{op.path, plan::ProblemKind::kConflict, kMsgChangedWhileDownloading, false});
        aside.clear();
      }
    }
  }
  // What is promoted, as it is before the rename (which keeps the item's
  // identity, size and time): the base records this version, so an edit
  // that lands on the file right after the rename is this computer's change
  // on the next pass, not taken for the synced version and replaced.
  auto staged = run_.s_.fs->Lstat(staging);
  fsx::FileID staged_id;
  if (staged.ok()) staged_id = run_.s_.fs->Identity(staging, *staged);
  auto rename = [&] { return run_.s_.fs->RenameNoReplace(staging, local); };
  // PlaceNew is used only when no local file was found. aside is empty then, so a skip from it can
  // return at once with nothing to put back.
  Error err = node ? rename() : run_.guard_.PlaceNew(op.path, {}, rename);
  if (err.Is(kErrSkipped)) return err;
  if (!err.ok()) {
    if (!aside.empty()) {
      // Something took the name meanwhile: the old version goes back next to
      // it, and the next pass looks again.
      std::string name = pathx::ConflictName(pathx::Base(op.path), run_.s_.computer, run_.conflictDate());
      std::string dir = fsx::ParentDir(local);
      Error back = run_.s_.fs->RenameNoReplace(aside, local);
      if (!back.ok()) {
        auto free = run_.guard_.FreeSibling(dir, name);
        back = free.ok() ? run_.s_.fs->RenameNoReplace(aside, fsx::JoinPath(dir, *free)) : free.error();
      }
      // If neither name worked, the record stays and still names the old version in the staging
      // folder.
      if (back.ok()) run_.journal_.Del(jid);
    }
    if (fsx::IsExist(err)) return Error::From(kErrSkipped);
    return err;
  }
  // The old version is deleted only now that the new one has the name, and its record only after
  // that.
  if (!aside.empty()) {
    (void)run_.s_.fs->Remove(aside);
    run_.journal_.Del(jid);
  }
  PELLIX_ASSIGN_OR_RETURN(auto now_node, run_.names_.Stat(op.path));
  if (!now_node) return Error::New("the downloaded file disappeared");
  if (staged.ok()) {
    // If the download had 500 bytes and an edit made it 510 right after the rename, the base still
    // gets 500 and the next scan sees a local change.
    now_node->size = staged->size;
    now_node->mtime_nano = staged->MtimeNano();
    if (staged_id.Valid()) now_node->ident = staged_id;
  }
  std::string parent;
  {
    size_t slash = op.path.rfind('/');
    // "a/b.txt" gives the id of "a"; a file at the top has no slash and keeps an empty parent.
    if (slash != std::string::npos) parent = run_.ids_.Of(op.path.substr(0, slash));
  }
  std::string name = op.name.empty() ? pathx::Base(op.path) : op.name;
  run_.ledger_->Put(run_.fileEntry(op.path, op.id, parent, name, *now_node, op.remote_mtime_ms, op.remote_sha, hash));
  return Error();
}

// Needs the staging folder to exist already. When the contents differ the fetched file is left
// there on purpose: path and id stay the same in Conflict's download, so fetch finds it complete
// and only verifies it.
Res<std::pair<bool, std::string>> Downloads::sameAsRemote(const Context& ctx,
                                                               const plan::Op& op) {
  std::string staging = fsx::JoinPath(run_.stagingDir(), run_.stagingName(op));
  PELLIX_ASSIGN_OR_RETURN(std::string remote_hash, fetch(ctx, staging, op));
  PELLIX_ASSIGN_OR_RETURN(std::string local_hash, run_.hashFile(ctx, op.path));
  if (remote_hash == local_hash) {
    (void)run_.s_.fs->Remove(staging);
    return std::make_pair(true, local_hash);
  }
  return std::make_pair(false, remote_hash);
}

// First tries to show that both sides hold the same file, which needs only a base entry. Otherwise
// the local file is set aside and the server's version is downloaded to the freed name.
Error Downloads::Conflict(const Context& ctx, const plan::Op& op) {
  PELLIX_ASSIGN_OR_RETURN(auto node, run_.names_.Stat(op.path));
  if (!node || node->is_dir || node->size != op.size || node->mtime_nano != op.mtime_nano ||
      (op.ident.Valid() && node->ident.Valid() && !op.ident.Equal(node->ident))) {
    return Error::From(kErrSkipped);
  }
  const plan::LocalNode file = *node;
  auto pid = run_.ids_.ParentOf(op.path);
  std::string parent = pid.ok() ? *pid : std::string();
  // Different sizes cannot be equal content, so nothing is hashed. With equal sizes the server's
  // checksum decides if there is one; a mismatch goes straight to the conflict below.
  if (op.remote_size == file.size) {
    if (!op.remote_sha.empty()) {
      PELLIX_ASSIGN_OR_RETURN(std::string hash, run_.hashFile(ctx, op.path));
      if (hash == op.remote_sha) {
        run_.ledger_->Put(run_.fileEntry(op.path, op.id, parent, op.name, file, op.remote_mtime_ms, op.remote_sha, hash));
        return Error();
      }
    } else if (op.remote_mtime_ms > 0 &&
               std::abs(file.mtime_nano / 1000000 - op.remote_mtime_ms) <= 2000) {
      // Equal size and times at most 2000 ms apart are taken as the same file, for example 1500 ms
      // apart. The hash is not compared with anything here; it is computed for the base entry.
      PELLIX_ASSIGN_OR_RETURN(std::string hash, run_.hashFile(ctx, op.path));
      run_.ledger_->Put(run_.fileEntry(op.path, op.id, parent, op.name, file, op.remote_mtime_ms, "", hash));
      return Error();
    } else if (op.remote_size <= run_.s_.verify_download_max) {
      PELLIX_RETURN_IF_ERROR(run_.ensureStaging());
      PELLIX_ASSIGN_OR_RETURN(auto same, sameAsRemote(ctx, op));
      if (same.first) {
        run_.ledger_->Put(run_.fileEntry(op.path, op.id, parent, op.name, file, 0, "", same.second));
        return Error();
      }
    }
  }
  PELLIX_RETURN_IF_ERROR(keepLocalAsConflict(op.path));
  run_.addProblem(plan::Problem{op.path, plan::ProblemKind::kConflict, kMsgChangedBoth, false});
  plan::Op dl = op;
  dl.kind = plan::OpKind::kDownload;
  // The local file has just been moved, so the planned facts about it no longer apply. With from
  // empty, promote treats a file that appears at the path meanwhile as unexpected and sets it
  // aside too.
  dl.from.clear();
  dl.size = 0;
  dl.mtime_nano = 0;
  dl.ident = fsx::FileID{};
  return Download(ctx, dl);
}

}  // namespace pellix::exec
