/*
 * Answers the client calls from an in-memory map of items keyed by id, where the folder tree
 * exists only as parent links. Calls that touch items lock the workspace, turn text ids into
 * numbers, run the name, parent and replace checks, and then change the map. Each change to an
 * item raises version, from which SyncTree derives its fingerprint. Deleting moves an item below
 * the trash folder and erases nothing. An upload goes from UploadInit through UploadChunk to
 * UploadComplete, which joins the chunks and lets place store them as a new or replaced file.
 */
#include "api/testing/service_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "api/errors.h"
#include "base/crypto.h"
#include "pathx/path.h"

namespace pellix::api::testing {
namespace {

// The server code doubles as the message, so a failure raised without a code has an empty message
// too.
Error fail(Kind kind, const std::string& action, int http = 0, const std::string& code = "") {
  Failure f;
  f.kind = kind;
  f.action = action;
  f.http = http;
  f.server_code = code;
  f.message = code;
  return ToError(std::move(f));
}

class StringBody : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. At the end k is 0, and a read of
    // 0 bytes tells the caller that the body is finished.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Empty text is 0, which means the top level for a parent and "none" for a replaced file. Answers
// do the reverse and write parent 0 as an empty string.
int64_t id(const std::string& s) { return s.empty() ? 0 : std::stoll(s); }

}  // namespace

ServiceDouble::ServiceDouble(Options o) : options(o) {
  // The trash is an ordinary folder at the top level, so child and path find it like any other.
  // next_id starts at 2 and so cannot hand out its id again.
  items[kTrash] = Item{kTrash, 0, true, "Deleted files", "", 0};
}

// Counts by recursion and leaves folders out: a folder with one file and a subfolder of two files
// gives 3. The id must exist, because items[id] would insert an empty entry for an unknown one.
int ServiceDouble::filesIn(int64_t id) {
  const Item& it = items[id];
  if (!it.dir) return 1;
  int n = 0;
  for (auto& [cid, c] : items) {
    if (c.parent == id) n += filesIn(cid);
  }
  return n;
}

// Climbs the parent links until it meets the trash, the top level or an unknown id. The trash
// folder itself answers true, so callers that want to keep it test for kTrash separately. The
// climb ends because Move refuses to make cycles.
bool ServiceDouble::inTrash(int64_t id) {
  for (int64_t p = id; p != 0;) {
    if (p == kTrash) return true;
    auto it = items.find(p);
    if (it == items.end()) return false;
    p = it->second.parent;
  }
  return false;
}

// Ids start at 1, so the default except of 0 leaves no child out. The pointer refers into the map
// and stays good when items are added, since std::map does not move its nodes.
const ServiceDouble::Item* ServiceDouble::child(int64_t parent, const std::string& name,
                                                int64_t except) {
  std::string key = pathx::FoldName(name);
  for (auto& [id, it] : items) {
    if (it.parent == parent && id != except && pathx::FoldName(it.name) == key) return &it;
  }
  return nullptr;
}

bool ServiceDouble::folderOk(int64_t parent) {
  if (parent == 0) return true;
  auto it = items.find(parent);
  return it != items.end() && it->second.dir && !inTrash(parent);
}

Error ServiceDouble::checkParent(int64_t parent, const std::string& action) {
  if (parent == 0) return Error();
  auto it = items.find(parent);
  if (it == items.end()) return fail(Kind::kNotFound, action, 404, "not_found");
  if (!it->second.dir) return fail(Kind::kRejected, action, 400, "not_a_folder");
  // inTrash is also true for the trash folder itself, so nothing can be created in it or moved
  // into it by a client. Items get there through trash.
  if (inTrash(parent)) return fail(Kind::kRejected, action, 400, "in_trash");
  return Error();
}

Error ServiceDouble::checkName(const std::string& name, int64_t size, bool is_dir,
                               const std::string& action) {
  pathx::ServerRules rules;
  rules.BlockedExtensions = options.blocked_extensions;
  rules.MaxFileSize = options.max_file_size;
  if (!rules.AcceptableByServer(name, size, is_dir).ok) {
    return fail(Kind::kRejected, action, 400, "invalid_name");
  }
  return Error();
}

std::string ServiceDouble::freeName(int64_t parent, const std::string& name) {
  if (!child(parent, name)) return name;
  std::string stem = name, ext;
  // The number goes before the last dot: a taken "a.tar.gz" becomes "a.tar (2).gz". A dot in first
  // place starts no extension, so ".env" becomes ".env (2)".
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2;; ++n) {
    std::string c = stem + " (" + std::to_string(n) + ")" + ext;
    if (!child(parent, c)) return c;
  }
}

// Built from the item upwards, putting each parent's name in front. Id 0 gives an empty path.
// Every parent on the way must exist, as items[p] would insert it otherwise.
std::string ServiceDouble::path(int64_t id) {
  std::string out;
  for (int64_t p = id; p != 0;) {
    const Item& it = items[p];
    out = out.empty() ? it.name : it.name + "/" + out;
    p = it.parent;
  }
  return out;
}

// Checks neither the name nor the parent; callers do that first. The time comes from version and
// not from the clock, so it is repeatable: at version 1 the item gets 1600000001000, and the next
// one added gets a second more.
int64_t ServiceDouble::add(int64_t parent, bool dir, const std::string& name,
                           const std::string& content) {
  int64_t id = next_id++;
  items[id] = Item{id, parent, dir, name, content, 1600000000000 + version * 1000};
  ++version;
  return id;
}

void ServiceDouble::trash(int64_t id) {
  Item& it = items[id];
  // The free name is looked up before the parent changes. Afterwards the item would find itself in
  // the trash and be numbered for no reason. Only this item gets a new parent; what lies below it
  // follows, since inTrash climbs the links.
  it.name = freeName(kTrash, it.name);
  it.parent = kTrash;
  ++version;
}

// The pointers lead into items, so `mu` has to stay held for as long as the result is used.
std::map<std::string, const ServiceDouble::Item*> ServiceDouble::live() {
  std::map<std::string, const Item*> out;
  for (auto& [id, it] : items) {
    if (id != kTrash && !inTrash(id)) out[path(id)] = &it;
  }
  return out;
}

int64_t ServiceDouble::folderAt(const std::string& path, bool make) {
  int64_t cur = 0;
  for (size_t from = 0; from < path.size();) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(from, slash - from);
    from = slash + 1;
    // Empty parts are skipped, so "/a//b/" names the same folder as "a/b".
    if (name.empty()) continue;
    if (const Item* c = child(cur, name)) {
      if (!c->dir) return -1;
      cur = c->id;
      continue;
    }
    if (!make) return -1;
    // A folder just made has no children, so every later part is made as well. A file in the way
    // can therefore be met only before the first add, and a result of -1 means nothing was
    // created.
    cur = add(cur, true, name, "");
  }
  return cur;
}

int64_t ServiceDouble::PutFile(const std::string& path, const std::string& content,
                               int64_t mtime_ms) {
  // The mutex is not recursive, which is why the helpers called from here must not lock it
  // themselves.
  std::lock_guard<std::mutex> l(mu);
  if (mtime_ms <= 0) {
    mtime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }
  int64_t parent = folderAt(std::string(pathx::Parent(path)), true);
  if (parent < 0) return 0;
  std::string name(pathx::Base(path));
  int64_t id;
  if (const Item* c = child(parent, name)) {
    if (c->dir) return 0;
    id = c->id;
    items[id].content = content;
    // add raises version on its own, so only the branch that overwrites content has to do it here.
    ++version;
  } else {
    id = add(parent, false, name, content);
  }
  // Replaces the time that add derived from version, and for an existing file the old one.
  items[id].mtime_ms = mtime_ms;
  return id;
}

// An empty path also gives 0, the id of the top level.
int64_t ServiceDouble::MakeFolder(const std::string& path) {
  std::lock_guard<std::mutex> l(mu);
  int64_t id = folderAt(path, true);
  return id < 0 ? 0 : id;
}

bool ServiceDouble::RenameItem(int64_t id, const std::string& name) {
  std::lock_guard<std::mutex> l(mu);
  auto it = items.find(id);
  // Passing id as except lets an item take a name that folds the same as its present one, such as
  // a change of spelling only.
  if (it == items.end() || id == kTrash || child(it->second.parent, name, id)) return false;
  it->second.name = name;
  ++version;
  return true;
}

bool ServiceDouble::DeleteItem(int64_t id) {
  std::lock_guard<std::mutex> l(mu);
  if (!items.count(id) || id == kTrash) return false;
  // An item already in the trash stays as it is and still counts as deleted. engine_deleted_files
  // is left alone, because it counts only what clients delete through SyncDelete.
  if (!inTrash(id)) trash(id);
  return true;
}

// Entries are copies, so a test can read the listing after the lock is released, while other
// threads go on changing the workspace.
ServiceDouble::Listing ServiceDouble::List() {
  std::lock_guard<std::mutex> l(mu);
  Listing out;
  for (auto& [id, it] : items) {
    Entry e;
    e.id = std::to_string(id);
    e.parent_id = it.parent == 0 ? "" : std::to_string(it.parent);
    e.is_dir = it.dir;
    e.name = it.name;
    e.path = path(id);
    e.size = it.dir ? 0 : static_cast<int64_t>(it.content.size());
    e.mtime_ms = it.mtime_ms;
    if (!it.dir) e.sha256 = Sha256Hex(it.content);
    // inTrash is true for the trash folder too; the first test makes the flag mean "lies below the
    // trash".
    e.in_trash = id != kTrash && inTrash(id);
    out.items.push_back(std::move(e));
  }
  return out;
}

// Compares the path exactly, without folding. The pointer is into this listing and lasts no longer
// than it.
const ServiceDouble::Entry* ServiceDouble::Listing::Find(std::string_view p) const {
  for (const Entry& e : items) {
    if (e.path == p) return &e;
  }
  return nullptr;
}

// Needs no lock, since options is const for the life of the double.
Result<api::AppConfig> DoubleClient::AppConfig(const Context&) {
  api::AppConfig c;
  c.upload.max_file_size = svc_->options.max_file_size;
  c.upload.blocked_extensions = svc_->options.blocked_extensions;
  return c;
}

std::string DoubleClient::BaseURL() const { return "sim://service"; }

Result<std::string> DoubleClient::CreateFolder(const Context&, const std::string& name,
                                               const std::string& parent_id) {
  std::lock_guard<std::mutex> l(svc_->mu);
  int64_t parent = id(parent_id);
  PELLIX_RETURN_IF_ERROR(svc_->checkName(name, 0, true, "create_folder"));
  PELLIX_RETURN_IF_ERROR(svc_->checkParent(parent, "create_folder"));
  int64_t made;
  if (const ServiceDouble::Item* c = svc_->child(parent, name)) {
    // The trash is a folder at the top level. Without the second test, creating a folder of its
    // name there would return the trash's id as if it were a normal folder.
    if (!c->dir || c->id == ServiceDouble::kTrash) {
      return fail(Kind::kRejected, "create_folder", 400, "name_taken");
    }
    // An existing folder is returned with version untouched, so repeating a call has no further
    // effect. It keeps its own spelling of the name, which may differ from the one asked for.
    made = c->id;
  } else {
    made = svc_->add(parent, true, name, "");
  }
  return std::to_string(made);
}

Result<DownloadStream> DoubleClient::Download(const Context&, const std::string& address,
                                              int64_t offset) {
  std::lock_guard<std::mutex> l(svc_->mu);
  size_t slash = address.rfind('/');
  int64_t item = std::stoll(address.substr(6, slash - 6));
  std::string sha = address.substr(slash + 1);
  auto it = svc_->items.find(item);
  // The hash ties a link to the content it was made for. Once the file is overwritten, the old
  // link answers 404 and the client has to ask for a new one. Moving or renaming the file does not
  // affect it.
  if (it == svc_->items.end() || it->second.dir || Sha256Hex(it->second.content) != sha) {
    return fail(Kind::kNotFound, "download", 404);
  }
  const std::string& c = it->second.content;
  // An offset equal to the size is allowed and gives an empty body, so resuming a finished
  // download succeeds.
  if (offset > static_cast<int64_t>(c.size())) {
    return fail(Kind::kUnknown, "download", 416, "bad_range");
  }
  DownloadStream s;
  // total is the size of the whole file, not of the rest: offset 5 in 8 bytes gives total 8 and a
  // body of 3.
  s.total = static_cast<int64_t>(c.size());
  s.body = std::make_unique<StringBody>(c.substr(static_cast<size_t>(offset)));
  return s;
}

Error DoubleClient::Logout(const Context&) { return Error(); }

Error DoubleClient::Move(const Context&, const std::vector<std::string>& ids,
                         const std::string& parent_id) {
  std::lock_guard<std::mutex> l(svc_->mu);
  int64_t parent = id(parent_id);
  PELLIX_RETURN_IF_ERROR(svc_->checkParent(parent, "paste"));
  // All ids are looked up before the first move, so an unknown id or the trash folder refuses the
  // call with nothing changed. The second loop checks and moves one item at a time; when it fails,
  // the items before that one stay moved.
  for (const std::string& s : ids) {
    auto it = svc_->items.find(id(s));
    if (it == svc_->items.end()) return fail(Kind::kNotFound, "paste", 404);
    if (it->first == ServiceDouble::kTrash) {
      return fail(Kind::kRejected, "paste", 400, "trash_folder");
    }
  }
  for (const std::string& s : ids) {
    ServiceDouble::Item& it = svc_->items[id(s)];
    // Comes before the name check and the version change, so an item already in place is left
    // alone and repeating a move succeeds.
    if (it.parent == parent) continue;
    // Climbs from the target to the top level looking for the moved item. Moving 5 into 7, where 7
    // lies in 5, visits 7 and then 5 and is refused. inTrash and path rely on this, as they would
    // never end on a cycle.
    for (int64_t p = parent; p != 0; p = svc_->items[p].parent) {
      if (p == it.id) return fail(Kind::kRejected, "paste", 400, "cycle");
    }
    if (svc_->child(parent, it.name, it.id)) {
      return fail(Kind::kRejected, "paste", 400, "name_taken");
    }
    it.parent = parent;
    ++svc_->version;
  }
  return Error();
}

Result<UploadResult> DoubleClient::PutEmpty(const Context&, const PutEmptyReq& req) {
  std::lock_guard<std::mutex> l(svc_->mu);
  PELLIX_RETURN_IF_ERROR(svc_->checkName(req.name, 0, false, "sync_put_empty"));
  PELLIX_RETURN_IF_ERROR(svc_->checkParent(id(req.parent_id), "sync_put_empty"));
  PELLIX_RETURN_IF_ERROR(checkReplace(id(req.replace_id), "sync_put_empty"));
  // The checks ran under this same lock, so the replaced file and the parent are still valid when
  // place looks at them.
  return place(id(req.parent_id), req.name, id(req.replace_id), "", req.mtime_ms);
}

Error DoubleClient::Rename(const Context&, const std::string& item_id, const std::string& name) {
  std::lock_guard<std::mutex> l(svc_->mu);
  auto it = svc_->items.find(id(item_id));
  if (it == svc_->items.end()) return fail(Kind::kNotFound, "rename", 404);
  if (it->first == ServiceDouble::kTrash) {
    return fail(Kind::kRejected, "rename", 400, "trash_folder");
  }
  // An unchanged name succeeds without being checked and without raising version.
  if (it->second.name != name) {
    const ServiceDouble::Item& self = it->second;
    PELLIX_RETURN_IF_ERROR(svc_->checkName(name, static_cast<int64_t>(self.content.size()),
                                           self.dir, "rename"));
    if (svc_->child(it->second.parent, name, it->first)) {
      return fail(Kind::kRejected, "rename", 400, "name_taken");
    }
    it->second.name = name;
    ++svc_->version;
  }
  return Error();
}

Result<api::Session> DoubleClient::Session(const Context&) { return api::Session{}; }

// The lifetime argument is ignored: a link has no expiry and works as long as the content stays
// the same.
Result<std::string> DoubleClient::SignedURL(const Context&, const std::string& item_id, int64_t) {
  std::lock_guard<std::mutex> l(svc_->mu);
  auto it = svc_->items.find(id(item_id));
  if (it == svc_->items.end()) return fail(Kind::kNotFound, "mobile_signed_url", 404);
  if (it->second.dir) return fail(Kind::kRejected, "mobile_signed_url", 400, "not_a_file");
  return "sim://" + item_id + "/" + Sha256Hex(it->second.content);
}

Result<api::StorageInfo> DoubleClient::StorageInfo(const Context&) { return api::StorageInfo{}; }

Result<DeleteResult> DoubleClient::SyncDelete(const Context&, const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> l(svc_->mu);
  // The trash folder in the list refuses the whole call.
  for (const std::string& s : ids) {
    if (id(s) == ServiceDouble::kTrash) {
      return fail(Kind::kRejected, "sync_delete", 400, "trash_folder");
    }
  }
  DeleteResult r;
  for (const std::string& s : ids) {
    auto it = svc_->items.find(id(s));
    if (it == svc_->items.end()) {
      r.missing.push_back(s);
      continue;
    }
    if (!svc_->inTrash(it->first)) {
      // Counting only items not yet in the trash counts each file once. If a folder and a file in
      // it are both listed, the second finds itself in the trash already, or the file is gone from
      // the folder before that is counted. Both ids are still reported as deleted.
      svc_->engine_deleted_files += svc_->filesIn(it->first);
      svc_->trash(it->first);
    }
    r.deleted.push_back(s);
  }
  return r;
}

// Reports 0 bytes freed and leaves the trash as it is.
Result<int64_t> DoubleClient::SyncTrashFree(const Context&, int64_t) { return int64_t{0}; }

Result<Tree> DoubleClient::SyncTree(const Context&, const std::string& known) {
  std::lock_guard<std::mutex> l(svc_->mu);
  Tree t;
  t.workspace_id = "1";
  // The fingerprint is nothing but version. Code that changes an item without raising version
  // would make clients that hold the old fingerprint be told that nothing changed.
  t.fingerprint = "fp-" + std::to_string(svc_->version);
  t.trash_id = std::to_string(ServiceDouble::kTrash);
  // Done before the comparison, so an "unchanged" answer also marks the open uploads as read.
  for (auto& [k, u] : svc_->uploads) u.read = true;
  if (known == t.fingerprint) {
    t.unchanged = true;
    return t;
  }
  for (auto& [item_id, it] : svc_->items) {
    // The trash folder itself is listed, but nothing inside it.
    if (item_id != ServiceDouble::kTrash && svc_->inTrash(item_id)) continue;
    api::Item a;
    a.id = std::to_string(item_id);
    a.parent_id = it.parent == 0 ? "" : std::to_string(it.parent);
    a.type = it.dir ? ItemType::kFolder : ItemType::kFile;
    a.name = it.name;
    a.size = it.dir ? 0 : static_cast<int64_t>(it.content.size());
    a.mtime_ms = it.mtime_ms;
    if (!it.dir) a.sha256 = Sha256Hex(it.content);
    t.items.push_back(std::move(a));
  }
  return t;
}

Error DoubleClient::UploadAbort(const Context&, const std::string& key) {
  std::lock_guard<std::mutex> l(svc_->mu);
  // Erasing an unknown key does nothing, so aborting twice succeeds.
  svc_->uploads.erase(key);
  return Error();
}

Error DoubleClient::UploadChunk(const Context&, const std::string& key, int64_t index,
                                std::string_view data, const std::string& sha256) {
  std::lock_guard<std::mutex> l(svc_->mu);
  auto it = svc_->uploads.find(key);
  if (it == svc_->uploads.end()) return fail(Kind::kUploadGone, "upload_chunk", 404);
  const ServiceDouble::Upload& u = it->second;
  const int64_t chunk = svc_->options.chunk_size;
  // Rounds up: 20 bytes in chunks of 8 give (20 + 7) / 8 = 3, so indexes 0 to 2 are taken. An
  // empty file still counts as one chunk, of length 0.
  if (index < 0 || index >= std::max<int64_t>(1, (u.size + chunk - 1) / chunk)) {
    return fail(Kind::kRejected, "upload_chunk", 400, "bad_index");
  }
  // Every chunk is full except perhaps the last: with 20 bytes and chunks of 8, index 2 must bring
  // min(8, 20 - 16) = 4 bytes.
  if (static_cast<int64_t>(data.size()) != std::min(chunk, u.size - index * chunk)) {
    return fail(Kind::kRejected, "upload_chunk", 400, "chunk_size");
  }
  if (!sha256.empty() && Sha256Hex(data) != sha256) {
    return fail(Kind::kChunkChecksum, "upload_chunk", 400, "chunk_checksum");
  }
  // A chunk sent again overwrites the earlier one, so retries are harmless.
  it->second.chunks[index] = std::string(data);
  return Error();
}

Result<UploadResult> DoubleClient::UploadComplete(const Context&, const std::string& key,
                                                  const std::string& sha256, int64_t mtime_ms) {
  std::lock_guard<std::mutex> l(svc_->mu);
  auto it = svc_->uploads.find(key);
  if (it == svc_->uploads.end()) return fail(Kind::kUploadGone, "upload_complete", 404);
  // A copy, because the session is erased below while its fields are still needed.
  ServiceDouble::Upload u = it->second;
  std::string all;
  // The map is ordered by index, so the chunks join correctly whatever order they arrived in.
  for (auto& [i, c] : u.chunks) all += c;
  const int64_t chunk = svc_->options.chunk_size;
  // No minimum of 1 here, unlike in UploadChunk, so an empty file completes without any chunk
  // having been sent.
  int64_t total = (u.size + chunk - 1) / chunk;
  if (static_cast<int64_t>(u.chunks.size()) < total || static_cast<int64_t>(all.size()) != u.size) {
    return fail(Kind::kRejected, "upload_complete", 400, "incomplete");
  }
  // The order decides what a client can retry. An incomplete upload returned above and keeps its
  // session, so the missing chunks can still be sent. After a hash mismatch the session is gone
  // and the upload starts again with UploadInit.
  svc_->uploads.erase(it);
  // Without a hash or a time now, the ones told when the session opened.
  const std::string& want = sha256.empty() ? u.sha256 : sha256;
  if (!want.empty() && Sha256Hex(all) != want) {
    return fail(Kind::kRejected, "upload_complete", 400, "sha256_mismatch");
  }
  return place(u.parent, u.name, u.replace, all, mtime_ms > 0 ? mtime_ms : u.mtime_ms);
}

Result<UploadSession> DoubleClient::UploadInit(const Context&, const UploadInitReq& req) {
  std::lock_guard<std::mutex> l(svc_->mu);
  int64_t parent = id(req.parent_id);
  const int64_t max = svc_->options.max_file_size;
  // Tested before checkName, which is given the size as well, so that an oversized file answers
  // kTooBig and not a rejected name. A limit of 0 or less turns this test off.
  if (max > 0 && req.size > max) return fail(Kind::kTooBig, "upload_init", 413, "too_big");
  PELLIX_RETURN_IF_ERROR(svc_->checkName(req.name, req.size, false, "upload_init"));
  PELLIX_RETURN_IF_ERROR(svc_->checkParent(parent, "upload_init"));
  int64_t replace = id(req.replace_id);
  PELLIX_RETURN_IF_ERROR(checkReplace(replace, "upload_init"));
  const int64_t chunk = svc_->options.chunk_size;
  const int64_t total = std::max<int64_t>(1, (req.size + chunk - 1) / chunk);
  UploadSession s;
  s.parent_id = req.parent_id;
  s.chunk_size = chunk;
  s.total_chunks = total;
  // The same file to the same place resumes the session opened last for it,
  // unless the two name different contents.
  ServiceDouble::Upload* open = nullptr;
  std::string open_key;
  for (auto& [key, u] : svc_->uploads) {
    // The name has to match exactly here, without folding. Among several matching sessions the one
    // with the highest touched wins.
    if (u.parent == parent && u.name == req.name && u.size == req.size && u.replace == replace &&
        (open == nullptr || u.touched > open->touched)) {
      open = &u;
      open_key = key;
    }
  }
  // Contents count as different only when both hashes are known. The old session is then dropped,
  // since its chunks would otherwise be mixed with those of the new file.
  if (open != nullptr && !req.sha256.empty() && !open->sha256.empty() &&
      req.sha256 != open->sha256) {
    svc_->uploads.erase(open_key);
    open = nullptr;
  }
  if (open != nullptr) {
    open->touched = ++svc_->upload_clock;
    if (req.mtime_ms > 0) open->mtime_ms = req.mtime_ms;
    if (!req.sha256.empty()) open->sha256 = req.sha256;
    s.key = open_key;
    s.resumed = true;
    // Lists what is still to be sent: with 3 chunks and only index 1 stored, that is 0 and 2. For
    // an empty file the list stays empty although total is 1.
    for (int64_t i = 0; i < total && req.size > 0; ++i) {
      if (!open->chunks.count(i)) s.missing_chunks.push_back(i);
    }
    return s;
  }
  s.key = "up_" + std::to_string(svc_->next_key++);
  for (int64_t i = 0; i < total && req.size > 0; ++i) s.missing_chunks.push_back(i);
  // Filled by position, so the values must keep the order in which Upload declares its fields.
  ServiceDouble::Upload u{parent, replace, req.size, req.mtime_ms, req.name, {}};
  u.sha256 = req.sha256;
  u.touched = ++svc_->upload_clock;
  svc_->uploads[s.key] = std::move(u);
  return s;
}

// A file in the trash is answered as not found, like one that never existed.
Error DoubleClient::checkReplace(int64_t replace, const std::string& action) {
  if (replace == 0) return Error();
  auto it = svc_->items.find(replace);
  if (it == svc_->items.end() || svc_->inTrash(replace)) {
    return fail(Kind::kNotFound, action, 404, "not_found");
  }
  if (it->second.dir) return fail(Kind::kRejected, action, 400, "not_a_file");
  return Error();
}

// Stores finished content without failing. Between UploadInit and UploadComplete another device
// may have trashed the replaced file or the parent, so both are looked at again: a lost file turns
// the upload into a new one, and a lost parent sends it to the top level.
Result<UploadResult> DoubleClient::place(int64_t parent, const std::string& name, int64_t replace,
                                         const std::string& content, int64_t mtime_ms) {
  UploadResult r;
  auto it = replace != 0 ? svc_->items.find(replace) : svc_->items.end();
  if (it != svc_->items.end() && !it->second.dir && !svc_->inTrash(replace)) {
    // The replaced file keeps its id, and also its present name and folder, even if it was renamed
    // or moved since the upload began; the name and parent passed in are not used.
    it->second.content = content;
    it->second.mtime_ms = mtime_ms > 0 ? mtime_ms : it->second.mtime_ms;
    ++svc_->version;
    r.file_id = std::to_string(replace);
    r.parent_id = it->second.parent == 0 ? "" : std::to_string(it->second.parent);
    r.name = it->second.name;
    r.replaced = true;
    return r;
  }
  if (!svc_->folderOk(parent)) parent = 0;
  // Looked up after the parent is settled, because the name must be free in the folder that is
  // really used. The result reports this name, which may be numbered.
  std::string n = svc_->freeName(parent, name);
  int64_t made = svc_->add(parent, false, n, content);
  if (mtime_ms > 0) svc_->items[made].mtime_ms = mtime_ms;
  r.file_id = std::to_string(made);
  r.parent_id = parent == 0 ? "" : std::to_string(parent);
  r.name = n;
  return r;
}

}  // namespace pellix::api::testing
