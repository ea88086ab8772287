// The admin view of the service: what tests do "as another device" or as the
// operator, without the protocol's sign-in.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "names.h"
#include "service.h"
#include "service_internal.h"

namespace pellix::localserver {

namespace fs = std::filesystem;
using detail::nowMs;
using detail::nowSec;

namespace {

// Reads an integer that may come as a JSON number or as decimal text, because the replies here
// send ids as strings and tests pass them straight back: 42 and "42" both give 42. A missing key,
// a fraction, a boolean, null or text that ParseId rejects gives def, so a caller cannot tell a
// malformed value from an absent one.
int64_t num(const Json& j, const char* key, int64_t def = 0) {
  auto it = j.find(key);
  if (it == j.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    auto v = ParseId(it->get<std::string>());
    return v.value_or(def);
  }
  return def;
}
// The mirror of num: an integer is turned into decimal text, so 7 reads as "7". Other non-string
// values give def.
std::string str(const Json& j, const char* key, std::string def = "") {
  auto it = j.find(key);
  if (it == j.end()) return def;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return def;
}
// Strict on purpose of type: only a JSON boolean counts, so 1 or "true" leaves def in force.
bool flag(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

// Cuts a path at slashes and drops empty parts: "/a//b/" gives a and b, while "" and "/" give an
// empty list. Callers must therefore handle a path with no parts. Parts such as ".." get no
// special meaning and are treated as plain names.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    // Stepping past the slash also ends the loop: once end is path.size(), start becomes size + 1
    // and the condition fails.
    start = end + 1;
  }
  return out;
}

}  // namespace

// Picks the workspace by falling back in steps: an explicit workspace_id, then the current
// workspace of the user given by id or e-mail, then that of the user with the lowest id, so a test
// with a single user need not name anything. Returns 0 when no user row is found, which Admin
// answers with 404. An explicit workspace_id is returned without a check that it exists.
int64_t Service::wsFor(const Json& body) {
  if (int64_t ws = num(body, "workspace_id"); ws) return ws;
  int64_t user = num(body, "user_id");
  if (!user && body.contains("email")) {
    Stmt q(db_, "SELECT id FROM users WHERE email=?");
    q.Bind(1, str(body, "email"));
    if (q.Step()) user = q.Int(0);
  }
  Stmt q(db_, user ? "SELECT current_ws FROM users WHERE id=?"
                         : "SELECT current_ws FROM users ORDER BY id LIMIT 1");
  // Only the first form of the query has a placeholder, so binding must depend on the same
  // condition that chose the text.
  if (user) q.Bind(1, user);
  return q.Step() ? q.Int(0) : 0;
}

// Walks down from the root, which is parent id 0 and has no row of its own, matching each part by
// its NameKey rather than by its raw spelling. A path without parts gives 0, not nullopt, so
// callers that need a real item must reject 0 themselves, as adminTarget does.
std::optional<int64_t> Service::resolvePath(int64_t ws, const std::string& path) {
  int64_t cur = 0;
  for (const std::string& part : splitPath(path)) {
    auto it = childByKey(ws, cur, NameKey(part), 0);
    if (!it) return std::nullopt;
    cur = it->id;
  }
  return cur;
}

// Returns the id of the folder at the path, making the missing ones; an empty path gives 0, the
// root. Once one part is missing, everything below it is new, so a file in the way can only be met
// before anything has been created. New folders are not marked as trashed here: callers that may
// write below the trash folder must call markIfTrashed afterwards.
Result<int64_t> Service::ensureFolders(int64_t ws, const std::string& path) {
  int64_t cur = 0;
  for (const std::string& part : splitPath(path)) {
    auto it = childByKey(ws, cur, NameKey(part), 0);
    if (it) {
      if (it->type != 'd') return Error::New("a file is in the way: " + part);
      cur = it->id;
      continue;
    }
    Item f;
    f.ws = ws;
    f.parent = cur;
    f.type = 'd';
    f.name = part;
    f.mtime_ms = nowMs();
    f.created = nowSec();
    cur = insertItem(f);
    // insertItem reports failure as 0, which is also the root's id. Without this check the next
    // part would be created at the top level.
    if (cur == 0) return Error::New("could not create folder " + part);
  }
  return cur;
}

// The result is inverted: nullopt means success with *id set, and a Reply is the error to send
// back. A nonzero id wins over path.
std::optional<Reply> Service::adminTarget(const Json& body, int64_t ws, int64_t* id) {
  *id = num(body, "id");
  if (*id == 0 && body.contains("path")) {
    auto r = resolvePath(ws, str(body, "path"));
    // A path such as "/" resolves to 0, the root, which is no item that could be renamed, moved or
    // deleted.
    if (!r || *r == 0) return Reply::Fail(404, "not_found", "no item at that path");
    *id = *r;
  }
  auto it = item(*id);
  // The id comes from the request and may belong to another workspace; such an item is reported
  // exactly like a missing one.
  if (!it || it->ws != ws) return Reply::Fail(404, "not_found", "the item does not exist");
  return std::nullopt;
}

// Climbs from the item to the ancestor directly below the trash folder, then marks that ancestor
// and everything under it. For trash/a/b/c, starting at c, the climb stops at a and marks a, b and
// c. An item whose ancestors do not include the trash folder is left unchanged.
void Service::markIfTrashed(int64_t ws, int64_t id) {
  // The whole top-level trash entry holding the item is marked, so folders
  // made on the way are trashed too.
  int64_t trash = trashId(ws);
  for (auto it = item(id); it && it->parent != 0; it = item(it->parent)) {
    if (it->parent == trash) {
      Stmt t(db_,
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
             "items.parent=sub.id) UPDATE items SET in_trash=1 WHERE id IN sub");
      (void)t.Bind(1, it->id).Run();
      return;
    }
  }
}

// Loads all rows before building any path, because ordering by id does not put parents first: a
// move can place an old item under a newer folder.
Json Service::adminTree(int64_t ws) {
  struct Row {
    int64_t id, parent;
    std::string type, name, sha;
    int64_t size, mtime, in_trash;
  };
  std::vector<Row> rows;
  // Maps an id to a position in rows. Positions stay valid while the vector grows, where pointers
  // or references would not.
  std::unordered_map<int64_t, size_t> at;
  Stmt q(db_,
         "SELECT id, parent, type, name, sha, size, mtime_ms, in_trash FROM items WHERE ws=? "
         "ORDER BY id");
  q.Bind(1, ws);
  while (q.Step()) {
    at[q.Int(0)] = rows.size();
    rows.push_back({q.Int(0), q.Int(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5), q.Int(6),
                    q.Int(7)});
  }
  std::unordered_map<int64_t, std::string> paths;
  // Builds a path from the parent's path and remembers it, so siblings do not repeat the climb.
  // With folder 5 "a" at the root and file 9 "b.txt" in it, pathOf(9) asks for pathOf(5), gets "a"
  // and gives "a/b.txt". An unknown parent counts as the root. The recursion ends only if parent
  // links have no cycle, which the move operation guards.
  std::function<std::string(int64_t)> pathOf = [&](int64_t id) -> std::string {
    if (id == 0) return "";
    if (auto p = paths.find(id); p != paths.end()) return p->second;
    auto a = at.find(id);
    if (a == at.end()) return "";
    const Row& r = rows[a->second];
    std::string parent = pathOf(r.parent);
    std::string p = parent.empty() ? r.name : parent + "/" + r.name;
    paths[id] = p;
    return p;
  };
  Json items = Json::array();
  for (const Row& r : rows) {
    // Ids go out as strings and the root parent as "", not "0".
    Json j = {{"id", std::to_string(r.id)},
              {"parent_id", r.parent ? std::to_string(r.parent) : ""},
              {"type", r.type},
              {"name", r.name},
              {"path", pathOf(r.id)},
              {"size", r.size},
              {"mtime_ms", r.mtime},
              {"in_trash", r.in_trash != 0}};
    if (r.type == "f") j["sha256"] = r.sha;
    items.push_back(std::move(j));
  }
  return {{"workspace_id", std::to_string(ws)},
          {"fingerprint", fingerprint(ws)},
          {"trash_id", std::to_string(trashId(ws))},
          {"used", used(ws)},
          {"quota", quota(ws)},
          {"items", items}};
}

// Runs one operation by name, in stages that each need more context: put content is stored first,
// then under mu_ come the operations on the whole service, on users and on uploads, then those
// that need a workspace, and last those that need an existing item. A new operation belongs after
// the lookup it relies on. An unknown name falls through every stage, so it can be answered with a
// missing workspace or item before it reaches unknown_op.
Reply Service::Admin(const std::string& op, const Json& body) {
  std::string content;
  bool has_content = false;
  if (op == "put") {
    if (body.contains("content_b64")) {
      std::string b = str(body, "content_b64");
      // Accepts the standard alphabet as well as the URL one by rewriting it and stripping the
      // padding: "+/8=" becomes "-_8" before decoding.
      for (char& ch : b) {
        if (ch == '+') ch = '-';
        if (ch == '/') ch = '_';
      }
      while (!b.empty() && b.back() == '=') b.pop_back();
      auto d = DecodeBase64URL(b);
      if (!d.ok()) return Reply::Fail(400, "bad_content", "content_b64 is not base64");
      content = *d;
    } else {
      // A put without any content is valid and makes an empty file, which still gets a blob and a
      // hash.
      content = str(body, "content");
    }
    has_content = true;
  }
  std::string sha;
  // Runs before mu_ is taken here; only the hash is carried into the item row further down.
  if (has_content) {
    auto s = putBlob(content);
    if (!s.ok()) return Reply::Fail(500, "internal", s.error().Text());
    sha = *s;
  }

  MutexLock l(mu_);
  if (op == "reset") {
    // Table names cannot be bound as SQL parameters, so they are joined into the text; that is
    // acceptable only because they are fixed literals.
    for (const char* t : {"users", "workspaces", "members", "devices", "pairing", "auth_codes",
                          "items", "uploads", "upload_chunks"}) {
      (void)db_.Exec(std::string("DELETE FROM ") + t);
    }
    completing_.clear();
    running_.clear();
    std::error_code ec;
    // The error_code overloads report failure instead of throwing, and the result is not looked
    // at. Each directory is recreated empty straight after its removal.
    for (const char* sub : {"blobs", "uploads", "tmp"}) {
      fs::remove_all(fs::path(data_dir_) / sub, ec);
      fs::create_directories(fs::path(data_dir_) / sub, ec);
    }
    // The user this id referred to has just been deleted. The other settings survive a reset, so a
    // test that changed them must set them back itself.
    settings_.authorize_user = 0;
    return Reply::Ok();
  }
  if (op == "create_user") {
    std::string email = str(body, "email");
    if (email.empty()) email = "user" + HexEncode(*RandomString(4)) + "@pellix.example";
    std::string name = str(body, "name", "Test User");
    int64_t user = createUser(email, name, num(body, "quota", settings_.default_quota),
                              str(body, "workspace_name"));
    if (user == 0) return Reply::Fail(400, "exists", "a user with that e-mail exists");
    // createUser returns only the user id, so the workspace is read back from the new row.
    Stmt w(db_, "SELECT current_ws FROM users WHERE id=?");
    w.Bind(1, user);
    int64_t ws = w.Step() ? w.Int(0) : 0;
    Json out = {{"user_id", std::to_string(user)},
                {"workspace_id", std::to_string(ws)},
                {"trash_id", std::to_string(trashId(ws))},
                {"email", email},
                {"name", name}};
    // A pairing code is issued unless refused, a device token only when asked for.
    if (flag(body, "pairing", true)) out["pairing_code"] = newPairingCode(user, 3600);
    if (flag(body, "token", false)) out["token"] = newDeviceToken(user, "Test device", "test", nullptr);
    return Reply::Ok(out);
  }
  // The same user lookup as in wsFor but without the fallback to the first user: here 0 means that
  // no user was given or found. The operations below decide for themselves whether that is an
  // error.
  int64_t user = num(body, "user_id");
  if (!user && body.contains("email")) {
    Stmt q(db_, "SELECT id FROM users WHERE email=?");
    q.Bind(1, str(body, "email"));
    if (q.Step()) user = q.Int(0);
  }
  if (op == "pairing_code") {
    if (!user) return Reply::Fail(404, "not_found", "no such user");
    return Reply::Ok({{"code", newPairingCode(user, num(body, "ttl", 3600))}});
  }
  if (op == "token") {
    if (!user) return Reply::Fail(404, "not_found", "no such user");
    int64_t device = 0;
    std::string t = newDeviceToken(user, str(body, "device_name", "Test device"), "test", &device);
    return Reply::Ok({{"token", t}, {"device_id", std::to_string(device)}});
  }
  if (op == "revoke") {
    // Devices are matched by the hash of their token, so the given token is hashed first. A token
    // that matches no row still gets an Ok reply.
    Stmt q(db_, "UPDATE devices SET revoked=1 WHERE token_hash=?");
    (void)q.Bind(1, Sha256Hex(str(body, "token"))).Run();
    return Reply::Ok();
  }
  if (op == "create_workspace") {
    int64_t ws = createWorkspace(str(body, "name", "Shared"), str(body, "type", "team"),
                                 num(body, "quota", settings_.default_quota));
    // The owner is optional. Membership alone does not change the user's current workspace; that
    // takes a separate set_current.
    if (user) {
      Stmt m(db_, "INSERT OR REPLACE INTO members(ws, user, role) VALUES(?,?,'owner')");
      (void)m.Bind(1, ws).Bind(2, user).Run();
    }
    return Reply::Ok({{"workspace_id", std::to_string(ws)}, {"trash_id", std::to_string(trashId(ws))}});
  }
  if (op == "add_member" || op == "remove_member" || op == "set_current") {
    int64_t ws = num(body, "workspace_id");
    if (!user || !ws) return Reply::Fail(400, "bad_request", "user_id and workspace_id are needed");
    if (op == "add_member") {
      Stmt m(db_, "INSERT OR REPLACE INTO members(ws, user, role) VALUES(?,?,?)");
      (void)m.Bind(1, ws).Bind(2, user).Bind(3, str(body, "role", "member")).Run();
    } else if (op == "remove_member") {
      Stmt m(db_, "DELETE FROM members WHERE ws=? AND user=?");
      (void)m.Bind(1, ws).Bind(2, user).Run();
    } else {
      // Later calls that name this user without a workspace_id will act on this workspace, through
      // wsFor.
      Stmt m(db_, "UPDATE users SET current_ws=? WHERE id=?");
      (void)m.Bind(1, ws).Bind(2, user).Run();
    }
    return Reply::Ok();
  }
  // A partial update: only keys present in the body are changed, and the reply lists the resulting
  // values, so an empty body simply reads them.
  if (op == "settings") {
    if (body.contains("chunk_size")) {
      int64_t c = num(body, "chunk_size");
      // Both limits are allowed values. Being checked before any setting is assigned, a bad chunk
      // size leaves all the settings as they were.
      if (c < 65536 || c > 67108864) {
        return Reply::Fail(400, "bad_chunk_size", "chunk_size must be from 65536 to 67108864");
      }
      settings_.chunk_size = c;
    }
    if (body.contains("max_file_size")) settings_.max_file_size = num(body, "max_file_size");
    // The list is replaced, not extended, so [] clears it. Entries that are not strings are
    // skipped and the rest are lower-cased, "EXE" becoming "exe". The contains() test must come
    // first, since operator[] on a const object requires the key to exist.
    if (body.contains("blocked_extensions") && body["blocked_extensions"].is_array()) {
      settings_.blocked_extensions.clear();
      for (const Json& e : body["blocked_extensions"]) {
        if (e.is_string()) settings_.blocked_extensions.push_back(AsciiLower(e.get<std::string>()));
      }
    }
    if (body.contains("min_desktop_version")) settings_.min_desktop_version = str(body, "min_desktop_version");
    if (body.contains("latest_version")) settings_.latest_version = str(body, "latest_version");
    if (body.contains("min_supported")) settings_.min_supported = str(body, "min_supported");
    if (body.contains("default_quota")) settings_.default_quota = num(body, "default_quota");
    if (body.contains("session_ttl")) settings_.session_ttl_seconds = num(body, "session_ttl");
    if (body.contains("authorize_mode")) settings_.authorize_mode = str(body, "authorize_mode");
    if (body.contains("authorize_user")) settings_.authorize_user = num(body, "authorize_user");
    return Reply::Ok({{"chunk_size", settings_.chunk_size},
                      {"max_file_size", settings_.max_file_size},
                      {"blocked_extensions", settings_.blocked_extensions},
                      {"min_desktop_version", settings_.min_desktop_version},
                      {"latest_version", settings_.latest_version},
                      {"min_supported", settings_.min_supported},
                      {"default_quota", settings_.default_quota},
                      {"session_ttl", settings_.session_ttl_seconds},
                      {"authorize_mode", settings_.authorize_mode},
                      {"authorize_user", settings_.authorize_user}});
  }
  if (op == "uploads") {
    Json list = Json::array();
    // The keys are collected first and the statement is closed by the end of its block, so it is
    // no longer open when upload() and missingChunks() run for each key.
    std::vector<std::string> keys;
    {
      Stmt q(db_, "SELECT key FROM uploads ORDER BY updated");
      while (q.Step()) keys.push_back(q.Text(0));
    }
    for (const std::string& k : keys) {
      auto u = upload(k);
      if (!u) continue;
      list.push_back({{"upload_key", k},
                      {"name", u->name},
                      {"size", u->size},
                      {"workspace_id", std::to_string(u->ws)},
                      {"missing_chunks", missingChunks(*u)}});
    }
    return Reply::Ok({{"uploads", list}});
  }
  if (op == "drop_upload") {
    // Dropping a key that has no upload is not an error, so cleanup may be repeated.
    if (auto u = upload(str(body, "upload_key"))) dropUpload(u->key);
    return Reply::Ok();
  }

  // Everything below acts within one workspace.
  int64_t ws = wsFor(body);
  if (!ws) return Reply::Fail(404, "not_found", "no such workspace");
  if (op == "tree") return Reply::Ok(adminTree(ws));
  if (op == "quota") {
    Stmt q(db_, "UPDATE workspaces SET quota=? WHERE id=?");
    (void)q.Bind(1, num(body, "quota")).Bind(2, ws).Run();
    return Reply::Ok();
  }
  if (op == "put" || op == "mkdir") {
    std::string path = str(body, "path");
    std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) return Reply::Fail(400, "bad_path", "a path is needed");
    if (op == "mkdir") {
      auto id = ensureFolders(ws, path);
      if (!id.ok()) return Reply::Fail(400, "bad_path", id.error().Text());
      // The path may lead into the trash folder, in which case the new folders must carry the
      // trash mark too.
      markIfTrashed(ws, *id);
      bump(ws);
      return Reply::Ok({{"id", std::to_string(*id)}});
    }
    std::string parent_path = path.substr(0, path.size() - parts.back().size());
    auto parent = ensureFolders(ws, parent_path);
    if (!parent.ok()) return Reply::Fail(400, "bad_path", parent.error().Text());
    int64_t mtime = num(body, "mtime_ms", nowMs());
    int64_t size = static_cast<int64_t>(content.size());
    int64_t id = 0;
    // Overwriting keeps the item's id, parent and stored name; only size, hash and time change. A
    // put whose name has the same NameKey but another spelling therefore does not rename the file.
    if (auto existing = childByKey(ws, *parent, NameKey(parts.back()), 0)) {
      if (existing->type != 'f') return Reply::Fail(400, "bad_path", "a folder is in the way");
      Stmt q(db_, "UPDATE items SET size=?, sha=?, mtime_ms=? WHERE id=?");
      (void)q.Bind(1, size).Bind(2, sha).Bind(3, mtime).Bind(4, existing->id).Run();
      id = existing->id;
    } else {
      Item it;
      it.ws = ws;
      it.parent = *parent;
      it.type = 'f';
      it.name = parts.back();
      it.size = size;
      it.mtime_ms = mtime;
      it.sha = sha;
      it.created = nowSec();
      id = insertItem(it);
    }
    markIfTrashed(ws, id);
    bump(ws);
    return Reply::Ok({{"id", std::to_string(id)},
                      {"parent_id", *parent ? std::to_string(*parent) : ""},
                      {"sha256", sha},
                      {"size", size}});
  }
  if (op == "populate") {
    // Many items at once for tree benchmarks; their content is not stored,
    // so they cannot be downloaded.
    int64_t count = num(body, "count", 1000), per = std::max<int64_t>(1, num(body, "per_folder", 1000));
    Tx tx(db_);
    Stmt ins(db_,
             "INSERT INTO items(ws, parent, type, name, fold, size, mtime_ms, sha, created, "
             "trashed_at, in_trash) VALUES(?,?,?,?,?,?,?,?,?,0,0)");
    int64_t folder = 0, now = nowMs();
    // A random tag per run keeps the names of repeated runs in one workspace apart.
    std::string tag = HexEncode(*RandomString(3));
    for (int64_t i = 0; i < count; i++) {
      // i = 0 is always a folder, so folder holds a real id before the first file is inserted.
      bool dir = i % per == 0;
      std::string name = (dir ? "folder-" : "file-") + tag + "-" + std::to_string(i) + (dir ? "" : ".txt");
      // The prepared statement is reused for every row, and SQLite refuses new bindings until it
      // has been reset.
      ins.Reset();
      ins.Bind(1, ws).Bind(2, dir ? 0 : folder).Bind(3, dir ? "d" : "f").Bind(4, name);
      ins.Bind(5, NameKey(name)).Bind(6, dir ? 0 : i).Bind(7, now);
      ins.Bind(8, dir ? std::string() : Sha256Hex(name)).Bind(9, now / 1000);
      if (Error e = ins.Run(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
      // Must be read right after the folder's own insert, before the next row replaces the last
      // id.
      if (dir) folder = db_.LastInsertId();
    }
    bump(ws);
    if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
    return Reply::Ok({{"count", count}});
  }
  int64_t id = 0;
  if (auto bad = adminTarget(body, ws, &id)) return *bad;
  // adminTarget has just found this id and mu_ is still held, so the item can be dereferenced
  // below without another check.
  auto it = item(id);
  // Guards rename, move and delete alike, since all three come after it.
  if (id == trashId(ws)) return Reply::Fail(400, "trash_folder", "the trash folder stays");
  if (op == "rename") {
    std::string name = str(body, "name");
    // A slash inside a name would be split by splitPath, and the item could no longer be reached
    // by path.
    if (name.empty() || name.find('/') != std::string::npos) {
      return Reply::Fail(400, "bad_name", "a name is needed");
    }
    if (childByKey(ws, it->parent, NameKey(name), id)) {
      return Reply::Fail(400, "name_taken", "an item with that name already exists");
    }
    // fold holds NameKey(name), so the two columns must change together.
    Stmt q(db_, "UPDATE items SET name=?, fold=? WHERE id=?");
    (void)q.Bind(1, name).Bind(2, NameKey(name)).Bind(3, id).Run();
    bump(ws);
    return Reply::Ok();
  }
  if (op == "move") {
    // With neither parent_id nor parent_path the target stays 0, which moves the item to the root.
    int64_t target = num(body, "parent_id");
    if (!target && body.contains("parent_path")) {
      auto r = ensureFolders(ws, str(body, "parent_path"));
      if (!r.ok()) return Reply::Fail(400, "bad_path", r.error().Text());
      target = *r;
    }
    if (childByKey(ws, target, NameKey(it->name), id)) {
      return Reply::Fail(400, "name_taken", "an item with that name already exists there");
    }
    int64_t in_trash = 0;
    // One climb from the target to the root answers two questions: whether the item would end up
    // inside itself, and whether the new place is in the trash. Moving 5 into 9, whose parent is
    // 5, visits 9 and then 5 and is refused; moving 5 into 5 is refused at the first step.
    // Refusing cycles also keeps the other climbs over parent links finite.
    for (int64_t up = target; up != 0;) {
      if (up == id) return Reply::Fail(400, "cycle", "a folder cannot be moved into itself");
      if (up == trashId(ws)) in_trash = 1;
      auto u = item(up);
      up = u ? u->parent : 0;
    }
    // Only a direct child of the trash folder gets a trashing time. A move to any other place,
    // even deeper inside the trash, sets it to 0.
    Stmt q(db_, "UPDATE items SET parent=?, trashed_at=? WHERE id=?");
    (void)q.Bind(1, target).Bind(2, in_trash && target == trashId(ws) ? nowMs() : 0).Bind(3, id).Run();
    // The mark is written for the whole subtree in both directions, so moving a folder out of the
    // trash clears it on everything inside.
    Stmt t(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) UPDATE items SET in_trash=? WHERE id IN sub");
    (void)t.Bind(1, id).Bind(2, in_trash).Run();
    bump(ws);
    return Reply::Ok();
  }
  if (op == "delete") {
    if (flag(body, "permanent", false)) {
      purge(id);
    } else {
      int64_t trash = trashId(ws);
      // The trash folder may already hold an item of that name, so the name stored can differ from
      // the old one and fold is recomputed from it.
      std::string name = freeName(ws, trash, it->name, id);
      Stmt q(db_, "UPDATE items SET parent=?, name=?, fold=?, trashed_at=? WHERE id=?");
      (void)q.Bind(1, trash).Bind(2, name).Bind(3, NameKey(name)).Bind(4, nowMs()).Bind(5, id).Run();
      // Descendants keep their parents and names and get no trashing time of their own; they only
      // take on the mark.
      Stmt t(db_,
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
             "items.parent=sub.id) UPDATE items SET in_trash=1 WHERE id IN sub");
      (void)t.Bind(1, id).Run();
    }
    bump(ws);
    return Reply::Ok();
  }
  return Reply::Fail(404, "unknown_op", "unknown admin operation");
}

}  // namespace pellix::localserver
