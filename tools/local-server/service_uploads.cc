// Upload sessions, empty files and signed downloads.
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "names.h"
#include "service_internal.h"


namespace pellix::localserver {

namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Uploads

std::optional<Service::Upload> Service::upload(const std::string& key) {
  // The caller must hold mu_. This is more than a read: finding a session past its time deletes
  // it, so even a plain lookup can change the database and the uploads folder.
  if (!validUploadKey(key)) return std::nullopt;
  Stmt q(db_, sql::kUploadByKey);
  q.Bind(1, key);
  if (!q.Step()) return std::nullopt;
  Upload u;
  u.key = q.Text(0);
  u.ws = q.Int(1);
  u.user = q.Int(2);
  u.parent = q.Int(3);
  u.name = q.Text(4);
  u.size = q.Int(5);
  u.chunk_size = q.Int(6);
  u.total = q.Int(7);
  u.replace_id = q.Int(8);
  u.sha = q.Text(9);
  u.mtime_ms = q.Int(10);
  u.updated = q.Int(11);
  // The lifetime runs from the last activity, not from the start, since stored chunks and resumes
  // renew updated. With a lifetime of 100, a session last touched at 1000 still works at 1100 and
  // is dropped at 1101.
  if (u.updated + settings_.session_ttl_seconds < nowSec()) {
    dropUpload(key);
    return std::nullopt;
  }
  return u;
}

// Returns the gaps in ascending order: with 3 chunks of which 0 and 2 have arrived, the result
// holds just 1.
std::vector<int64_t> Service::missingChunks(const Upload& u) {
  std::vector<bool> have(static_cast<size_t>(u.total), false);
  Stmt q(db_, sql::kUploadChunks);
  q.Bind(1, u.key);
  while (q.Step()) {
    int64_t i = q.Int(0);
    // The stored index is checked because it is used directly as a position in the vector.
    if (i >= 0 && i < u.total) have[static_cast<size_t>(i)] = true;
  }
  std::vector<int64_t> out;
  if (u.size == 0) return out;  // an empty file needs no chunk at all
  for (int64_t i = 0; i < u.total; i++) {
    if (!have[static_cast<size_t>(i)]) out.push_back(i);
  }
  return out;
}

void Service::dropUpload(const std::string& key) {
  // The check also protects the uploads folder. With an empty key the path below would name that
  // folder itself, and remove_all would delete every session's data.
  if (!validUploadKey(key)) return;
  // This removes the map's reference. A thread that copied the shared_ptr keeps the hash alive
  // until it is done with it.
  running_.erase(key);
  Tx tx(db_);
  Stmt a(db_, "DELETE FROM uploads WHERE key=?");
  (void)a.Bind(1, key).Run();
  Stmt b(db_, "DELETE FROM upload_chunks WHERE key=?");
  (void)b.Bind(1, key).Run();
  (void)tx.Commit();
  std::error_code ec;
  // remove_all takes a single file as well as a folder, and a path that is already gone is no
  // error. That is the normal case after UploadComplete has renamed the file away.
  fs::remove_all(fs::path(data_dir_) / "uploads" / key, ec);
}

// A key from another workspace is ignored. Unlike UploadAbort this does not look at completing_; a
// completion that is hashing at that moment finds no session in its second lookup and answers that
// the upload is gone.
void Service::DropUploadSession(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  auto u = upload(param(p, "upload_key"));
  if (u && u->ws == c.ws) dropUpload(u->key);
}

// An empty result means go on: id is then 0 for a new file, or names the file to replace, with its
// size for the quota sum. A Reply means refuse the request with it.
std::optional<Reply> Service::replaceTarget(const Caller& c, const Params& p, int64_t* id,
                                            int64_t* size) {
  *id = 0;
  *size = 0;
  if (TrimSpace(param(p, "replace_id")).empty()) return std::nullopt;
  auto rid = ParseId(param(p, "replace_id"));
  auto it = rid ? item(*rid) : std::nullopt;
  if (!it || it->ws != c.ws || inTrash(*it)) {
    return Reply::Fail(404, "not_found", "the file to replace does not exist");
  }
  if (it->type != 'f') return Reply::Fail(400, "not_a_file", "only a file can be replaced");
  *id = it->id;
  *size = it->size;
  return std::nullopt;
}

// Validates the request, then resumes a matching session or opens a new one. Either way the answer
// lists the chunks still wanted, so a client can follow one path for both.
Reply Service::UploadInit(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string name = param(p, "name");
  auto size = parseInt(param(p, "size"));
  if (!size || *size < 0) return Reply::Fail(400, "bad_size", "size must be a whole number");
  if (settings_.max_file_size > 0 && *size > settings_.max_file_size) {
    return Reply::Fail(413, "too_big", "the file is larger than the server's maximum file size");
  }
  if (auto bad = checkName(name, *size, false)) return *bad;
  int64_t parent = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &parent)) return *bad;
  std::string sha = AsciiLower(TrimSpace(param(p, "sha256")));
  if (!sha.empty() && !isLowerHex64(sha)) {
    return Reply::Fail(400, "bad_sha256", "sha256 must be 64 hexadecimal digits");
  }
  int64_t replace = 0, replaced_size = 0;
  if (auto bad = replaceTarget(c, p, &replace, &replaced_size)) return *bad;
  int64_t q = quota(c.ws);
  // A quota of 0 means no limit. The replaced file's bytes are given back first: with a quota of
  // 100 and 90 used, replacing a 30-byte file with one of 35 gives 95 and fits.
  if (q > 0 && used(c.ws) - replaced_size + *size > q) {
    Reply r = Reply::Fail(413, "quota", "your storage is full");
    r.body["quota"] = true;
    return r;
  }
  auto mtime = parseInt(param(p, "mtime_ms")).value_or(0);
  // The same file to the same place resumes the open session.
  Stmt f(db_, sql::kUploadToResume);
  f.Bind(1, c.ws).Bind(2, parent).Bind(3, name).Bind(4, *size).Bind(5, replace);
  if (f.Step()) {
    std::string key = f.Text(0);
    auto u = upload(key);
    // Two checksums conflict when both are present and differ; then the stored chunks belong to
    // other content and cannot be reused. A session that is being completed is not resumed either.
    if (u && !completing_.count(key) && !(sha.size() && u->sha.size() && sha != u->sha)) {
      // Values missing from this request keep what the session already had, so a resume without a
      // time or checksum loses neither.
      Stmt t(db_, "UPDATE uploads SET updated=?, mtime_ms=?, sha=? WHERE key=?");
      (void)t.Bind(1, nowSec()).Bind(2, mtime > 0 ? mtime : u->mtime_ms)
          .Bind(3, sha.empty() ? u->sha : sha).Bind(4, key).Run();
      Json missing = missingChunks(*u);
      // The session's own chunk_size is sent, not the current setting, because the stored chunks
      // were cut and numbered with it.
      return Reply::Ok({{"upload_key", key},
                        {"parent_id", parent == 0 ? Json("") : idJson(parent)},
                        {"chunk_size", u->chunk_size},
                        {"total_chunks", u->total},
                        {"missing_chunks", missing},
                        {"resumed", true}});
    }
    // The session has conflicting content and makes way for a new one. One being completed is left
    // alone, and the new session simply exists beside it.
    if (u && !completing_.count(key)) dropUpload(key);
  }
  Upload u;
  u.key = "up_" + randomToken(kUploadKeyRandomBytes);
  u.chunk_size = settings_.chunk_size;
  // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks. An empty file has a total of
  // 1, although missingChunks asks for none.
  u.total = *size == 0 ? 1 : (*size + u.chunk_size - 1) / u.chunk_size;
  Stmt ins(db_,
           "INSERT INTO uploads(key, ws, user, parent, name, size, chunk_size, total, replace_id, "
           "sha, mtime_ms, updated) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  ins.Bind(1, u.key).Bind(2, c.ws).Bind(3, c.user).Bind(4, parent).Bind(5, name).Bind(6, *size);
  ins.Bind(7, u.chunk_size).Bind(8, u.total).Bind(9, replace).Bind(10, sha).Bind(11, mtime);
  ins.Bind(12, nowSec());
  if (Error e = ins.Run(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  // A running hash is made just for a session opened here. One found in the database without an
  // entry in running_ works all the same, as UploadComplete then hashes the whole file.
  if (*size > 0) running_[u.key] = std::make_shared<RunningHash>(u.total);
  Json missing = Json::array();
  if (*size > 0) {
    for (int64_t i = 0; i < u.total; i++) missing.push_back(i);
  }
  return Reply::Ok({{"upload_key", u.key},
                    {"parent_id", parent == 0 ? Json("") : idJson(parent)},
                    {"chunk_size", u.chunk_size},
                    {"total_chunks", u.total},
                    {"missing_chunks", missing},
                    {"resumed", false}});
}

namespace {
Reply goneReply() {
  Reply r = Reply::Fail(404, "upload_gone", "upload session not found");
  r.body["gone"] = true;
  return r;
}
}  // namespace

// Works in stages so that slow work does not hold mu_: look up the session and check the size,
// hash the body without the lock, announce the write in writing_, write without the lock, then
// record the chunk under it.
Reply Service::UploadChunk(const Caller& c, const Params& p, const std::string& body) {
  std::string key = param(p, "upload_key");
  std::string file;
  int64_t index = 0, offset = 0;
  std::shared_ptr<RunningHash> run;
  {
    MutexLock l(mu_);
    auto u = upload(key);
    if (!u || u->ws != c.ws || completing_.count(key)) return goneReply();
    auto idx = parseInt(param(p, "index"));
    if (!idx || *idx < 0 || *idx >= u->total) {
      return Reply::Fail(400, "bad_index", "the chunk index is outside the file");
    }
    index = *idx;
    offset = index * u->chunk_size;
    // The last chunk may be short. For 10 bytes in chunks of 4, index 2 starts at 8 and must bring
    // min(4, 2) = 2 bytes.
    int64_t want = std::min(u->chunk_size, u->size - offset);
    if (static_cast<int64_t>(body.size()) != want) {
      return Reply::Fail(400, "chunk_size", "the chunk has the wrong size");
    }
    file = uploadFile(u->key);
  }
  std::string sha = AsciiLower(TrimSpace(param(p, "sha256")));
  if (!sha.empty() && Sha256Hex(body) != sha) {
    return Reply::Fail(400, "chunk_checksum", "the chunk does not match its checksum");
  }
  {
    MutexLock l(mu_);
    // The session can end or start completing while the body was being hashed, so it is looked up
    // again. Testing completing_ and raising writing_ under one hold of the lock means that either
    // this call sees the completion or the completion sees this write.
    if (!upload(key) || completing_.count(key)) return goneReply();
    writing_[key]++;
  }
  // Chunks go straight to their place in the session's one file, outside
  // the lock, so completion has nothing to assemble. Completion waits for
  // writes in flight (it answers busy meanwhile).
  bool written = writeAt(file, offset, body);
  MutexLock l(mu_);
  // The entry has to go at zero, because UploadComplete asks whether the key is present and not
  // what its count is. The count is lowered before the returns below, or a failed write would
  // leave the session busy.
  if (--writing_[key] == 0) writing_.erase(key);
  auto u = upload(key);
  if (!u) return goneReply();
  if (!written) return Reply::Fail(500, "internal", "could not store the chunk");
  bool fresh = false;
  {
    Tx tx(db_);
    Stmt q(db_, "INSERT OR IGNORE INTO upload_chunks(key, idx) VALUES(?,?)");
    (void)q.Bind(1, key).Bind(2, index).Run();
    // No row changes when the index was already recorded, which marks the chunk as sent again.
    fresh = db_.Changes() > 0;
    Stmt t(db_, "UPDATE uploads SET updated=? WHERE key=?");
    (void)t.Bind(1, nowSec()).Bind(2, key).Run();
    if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  }
  if (auto it = running_.find(key); it != running_.end()) {
    run = it->second;
    // The repeat has written over bytes that the running hash may already have taken in. The hash
    // is given up, and completion reads the file instead.
    if (!fresh) run->valid = false;
  }
  Upload done = *u;
  l.Unlock();
  if (run && run->valid) {
    // Marked before advanceHash tries its lock, so that a thread already holding it can go on to
    // this chunk when this call returns at once.
    run->have[static_cast<size_t>(index)] = true;
    advanceHash(*run, file, index, body, done);
  }
  return Reply::Ok({{"index", index}});
}

std::string Service::uploadFile(const std::string& key) const {
  // A file of its own, not a folder per session: making and removing a
  // folder for every small upload cost more than the rest of it.
  return (fs::path(data_dir_) / "uploads" / key).string();
}

// Writes at a fixed offset without truncating, so chunks may arrive in any order and leave each
// other's bytes in place. Empty data just creates the file, which UploadComplete uses for an
// upload of size 0.
bool Service::writeAt(const std::string& file, int64_t offset, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again for the rest. A result of 0 counts as failure, or the loop
    // could spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close comes first in the expression so that it runs after a failed write too. Its result
  // counts because some file systems report a write error only then.
  return ::close(fd) == 0 && ok;
}

// Adds the bytes from from up to, but not including, to. On failure h may already hold part of the
// range, so the caller must not use it as a valid hash afterwards.
bool Service::hashRange(const std::string& file, int64_t from, int64_t to, Sha256& h) {
  // An empty range succeeds without opening the file, as when the running hash has covered
  // everything.
  if (from >= to) return true;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (int64_t off = from; ok && off < to;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - off, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end of the file before to gives 0 and fails, so a file that is too short is not
    // hashed as if it were whole.
    ok = n > 0;
    if (ok) {
      h.Update(buf.data(), static_cast<size_t>(n));
      off += n;
    }
  }
  ::close(fd);
  return ok;
}

// The hash must take chunks in order. If they arrive as 0, 2, 1, then 0 is hashed from its body, 2
// waits, and the arrival of 1 hashes its own body and then reads 2 from the file.
void Service::advanceHash(RunningHash& run, const std::string& file, int64_t index,
                          const std::string& body, const Upload& u) {
  // Whoever holds the lock goes on to the chunks that came early, reading
  // them from the file; everyone else answers at once. A chunk left behind
  // is taken up by a later arrival, or at completion.
  if (!run.mu.try_lock()) return;
  MutexLock l(run.mu, std::adopt_lock);
  // Tested again under the lock, since UploadComplete may have taken the hash in the meantime.
  if (!run.valid) return;
  // If the previous holder has already read this chunk from the file, next is past index and the
  // body is not added twice.
  if (run.next == index) {
    run.h.Update(body);
    run.next++;
  }
  while (run.next < u.total && run.valid && run.have[static_cast<size_t>(run.next)]) {
    int64_t from = run.next * u.chunk_size;
    // The end is cut to the file size for a short last chunk. After a failed read the hash state
    // is unknown, so it is abandoned for good.
    if (!hashRange(file, from, std::min(u.size, from + u.chunk_size), run.h)) {
      run.valid = false;
      return;
    }
    run.next++;
  }
}

// Claims the session under mu_, hashes without the lock, then takes the lock again to check
// everything that could have changed and store the file. A failure after the claim must release
// the key, which the erase below does for all later returns.
Reply Service::UploadComplete(const Caller& c, const Params& p) {
  std::string key = param(p, "upload_key");
  std::string want_sha = AsciiLower(TrimSpace(param(p, "sha256")));
  Upload u;
  std::shared_ptr<RunningHash> run;
  {
    MutexLock l(mu_);
    auto found = upload(key);
    if (!found || found->ws != c.ws) return goneReply();
    if (completing_.count(key) || writing_.count(key)) {
      Reply r = Reply::Fail(429, "busy", "the upload is being completed");
      r.body["retry_after"] = 1000;
      return r;
    }
    u = *found;
    auto missing = missingChunks(u);
    if (!missing.empty()) {
      Reply r = Reply::Fail(400, "incomplete", "some chunks have not arrived");
      r.body["missing_chunks"] = missing;
      return r;
    }
    // From here until the erase below, UploadChunk answers gone, UploadAbort leaves the session
    // alone and UploadInit does not resume it, so the file is not changed by them while it is
    // hashed.
    completing_.insert(key);
    if (auto it = running_.find(key); it != running_.end()) run = it->second;
  }
  // The chunks already sit in one file in order. What the running hash has
  // not covered (a chunk sent twice, a session from before a restart) is
  // hashed from the file, outside the lock.
  std::string file = uploadFile(u.key);
  Sha256 h;
  int64_t hashed = 0;  // bytes already in h
  if (run) {
    // This waits for a thread still busy in advanceHash, so the hash and next are taken as a
    // matching pair.
    MutexLock rl(run->mu);
    if (run->valid) {
      // next counts whole chunks and can overshoot: 10 bytes in chunks of 4 with next at 3 would
      // give 12, which is cut to 10. Nothing is then left to read from the file.
      hashed = std::min(u.size, run->next * u.chunk_size);
      h = std::move(run->h);
    }
    // Its hash is spent; a completion that fails here starts afresh.
    run->valid = false;
  }
  bool io_ok = true;
  if (u.size == 0) {
    io_ok = writeAt(file, 0, "");
  } else {
    io_ok = hashRange(file, hashed, u.size, h);
  }
  std::string sha = HexEncode(h.Final());
  std::error_code ec;
  MutexLock l(mu_);
  completing_.erase(key);
  // Checked before io_ok because a session dropped during the hashing also takes its file away,
  // and the client should hear that it is gone, not that a read failed.
  auto still = upload(key);
  if (!still) return goneReply();
  if (!io_ok) return Reply::Fail(500, "internal", "could not read the upload");
  // A checksum sent with the completion takes the place of the one given at the start. With
  // neither, the content is stored under the computed hash without a comparison.
  std::string expected = want_sha.empty() ? u.sha : want_sha;
  if (!expected.empty() && expected != sha) {
    // There is no telling which chunk is wrong, so the whole session goes and the client has to
    // start again.
    dropUpload(key);
    return Reply::Fail(400, "sha256_mismatch", "the file does not match its checksum");
  }
  int64_t replaced_size = 0;
  if (u.replace_id) {
    // The size is read afresh, as the file may have been replaced or removed since UploadInit. If
    // it is gone, nothing is subtracted.
    if (auto r = item(u.replace_id)) replaced_size = r->size;
  }
  int64_t q = quota(c.ws);
  // Checked again because other uploads may have used the space since the start. The session is
  // kept, so the client can complete it later without sending the chunks again.
  if (q > 0 && used(c.ws) - replaced_size + u.size > q) {
    Reply r = Reply::Fail(413, "quota", "your storage is full");
    r.body["quota"] = true;
    return r;
  }
  // The session's file becomes the content by a rename.
  std::string dest = blobPath(sha);
  fs::create_directories(fs::path(dest).parent_path(), ec);
  // Files are named by their hash, so an existing one already has this content. The session's own
  // copy is then removed by dropUpload.
  if (!fs::exists(dest, ec)) {
    fs::rename(file, dest, ec);
    if (ec) return Reply::Fail(500, "internal", "could not store the file");
  }
  // The time comes from this request, else from the session, and storeFile falls back to the
  // current time if both are missing.
  auto mtime = parseInt(param(p, "mtime_ms")).value_or(0);
  if (mtime <= 0) mtime = u.mtime_ms;
  // The new item and the end of its session are one transaction.
  Tx tx(db_);
  Reply r = storeFile(c, u.parent, u.name, u.size, sha, mtime, u.replace_id);
  if (r.status != 200) return r;
  dropUpload(key);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return r;
}

// The caller must hold mu_ and have the content in place under blobPath(sha). A replacement keeps
// the target's id, name and folder, and the name and parent passed in are then not used.
Reply Service::storeFile(const Caller& c, int64_t parent, const std::string& name, int64_t size,
                         const std::string& sha, int64_t mtime_ms, int64_t replace_id) {
  if (mtime_ms <= 0) mtime_ms = nowMs();
  std::optional<Item> target;
  if (replace_id) {
    target = item(replace_id);
    // The target can vanish, change workspace or reach the trash after the session began. The
    // upload then becomes a new file instead of failing.
    if (target && (target->ws != c.ws || target->type != 'f' || inTrash(*target))) {
      target.reset();
    }
  }
  Tx tx(db_);
  Item out;
  bool replaced = false;
  if (target) {
    std::string old_sha = target->sha;
    Stmt q(db_, "UPDATE items SET size=?, sha=?, mtime_ms=? WHERE id=?");
    (void)q.Bind(1, size).Bind(2, sha).Bind(3, mtime_ms).Bind(4, target->id).Run();
    out = *target;
    replaced = true;
    if (old_sha != sha) {
      Stmt s(db_, sql::kContentInUse);
      s.Bind(1, old_sha);
      // The target's row already has the new hash, so a hit here means that another item still
      // uses the old content. Run before the update, the query would find the target itself and
      // the old file would never be removed.
      if (!s.Step() && !old_sha.empty()) {
        std::error_code ec;
        fs::remove(blobPath(old_sha), ec);
      }
    }
  } else {
    // Parent gone meanwhile: the file lands at the top level rather than
    // being lost.
    if (parent != 0) {
      auto par = item(parent);
      if (!par || par->ws != c.ws || inTrash(*par)) parent = 0;
    }
    out.ws = c.ws;
    out.parent = parent;
    out.type = 'f';
    // The name may differ from the one requested if it has been taken meanwhile, which is why the
    // answer sends back the name and folder really used.
    out.name = freeName(c.ws, parent, name, 0);
    out.size = size;
    out.mtime_ms = mtime_ms;
    out.sha = sha;
    out.created = nowSec();
    out.id = insertItem(out);
    if (out.id == 0) return Reply::Fail(500, "internal", "could not store the file");
  }
  bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok({{"file_id", idJson(out.id)},
                    {"id", idJson(out.id)},
                    {"parent_id", out.parent == 0 ? Json("") : idJson(out.parent)},
                    {"name", out.name},
                    {"size", size},
                    {"sha256", sha},
                    {"replaced", replaced}});
}

// Answers Ok whether or not a session was found, so a client may repeat it. During a completion
// nothing is dropped.
Reply Service::UploadAbort(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  std::string key = param(p, "upload_key");
  auto u = upload(key);
  if (u && u->ws == c.ws && !completing_.count(key)) dropUpload(key);
  return Reply::Ok();
}

// Creates or replaces an empty file in one call, without a session. There is no quota test, since
// 0 bytes add nothing to the space used.
Reply Service::PutEmpty(const Caller& c, const Params& p) {
  auto empty = putBlob("");
  if (!empty.ok()) return Reply::Fail(500, "internal", empty.error().Text());
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string name = param(p, "name");
  if (auto bad = checkName(name, 0, false)) return *bad;
  int64_t parent = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &parent)) return *bad;
  int64_t replace = 0, replaced_size = 0;
  if (auto bad = replaceTarget(c, p, &replace, &replaced_size)) return *bad;
  return storeFile(c, parent, name, 0, *empty, parseInt(param(p, "mtime_ms")).value_or(0),
                   replace);
}

// ---------------------------------------------------------------------------
// Downloads

std::string Service::sign(const std::string& text) const {
  return HexEncode(HmacSha256(link_key_, text));
}

Reply Service::SignedURL(const Caller& c, const Params& p, bool already_expired) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string kind = param(p, "kind");
  if (!kind.empty() && kind != "download") {
    return Reply::Fail(400, "bad_kind", "only download links are offered");
  }
  auto id = ParseId(param(p, "id"));
  auto it = id ? item(*id) : std::nullopt;
  if (!it || it->ws != c.ws) return Reply::Fail(404, "not_found", "the item does not exist");
  if (it->type != 'f') return Reply::Fail(400, "not_a_file", "only a file can be downloaded");
  int64_t ttl = parseInt(param(p, "ttl")).value_or(3600);
  // A lifetime outside 1 to 86400 seconds is replaced by the default and not cut to the nearest
  // limit: 100000 gives 3600.
  if (ttl < 1 || ttl > 86400) ttl = 3600;
  // With already_expired the link is correctly signed but one second past its end, so CheckLink
  // reports it as expired and not as bad.
  int64_t exp = already_expired ? nowSec() - 1 : nowSec() + ttl;
  std::string ws = std::to_string(c.ws), sid = std::to_string(it->id);
  // The line breaks keep the fields apart; without them workspace 1 with item 23 and workspace 12
  // with item 3 would sign alike. CheckLink has to build exactly the same text.
  std::string sig = sign(ws + "\n" + sid + "\n" + it->sha + "\n" + std::to_string(exp));
  std::string url = base_url_ + "/dl/" + ws + "/" + sid + "?v=" + it->sha +
                    "&exp=" + std::to_string(exp) + "&sig=" + sig;
  return Reply::Ok({{"url", url}, {"expires", exp}, {"size", it->size}});
}

Service::LinkCheck Service::CheckLink(const std::string& ws, const std::string& id,
                                      const std::string& sha, const std::string& exp,
                                      const std::string& sig, Blob* blob) {
  // The signature is tested first, so the later answers, expired or gone, are given just for links
  // signed with this server's key. blob is filled in on kOk alone.
  std::string want = sign(ws + "\n" + id + "\n" + sha + "\n" + exp);
  if (sig.empty() || !ConstantTimeEqual(want, AsciiLower(sig))) return LinkCheck::kBad;
  auto e = parseInt(exp);
  // A link still works in the very second of its expiry.
  if (!e || *e < nowSec()) return LinkCheck::kExpired;
  MutexLock l(mu_);
  auto iid = ParseId(id);
  auto it = iid ? item(*iid) : std::nullopt;
  // The signed hash must still be the item's current one, so replacing a file's content ends the
  // links made for the old content.
  if (!it || std::to_string(it->ws) != ws || it->sha != sha || it->type != 'f') {
    return LinkCheck::kGone;
  }
  blob->path = blobPath(sha);
  blob->size = it->size;
  return LinkCheck::kOk;
}

}  // namespace pellix::localserver
