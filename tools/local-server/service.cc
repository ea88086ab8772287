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
#include "base/text.h"
#include "names.h"

namespace pellix::localserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrashName = "Deleted files";
constexpr const char* kDemoEmail = "demo@pellix.example";
constexpr const char* kTokenPrefix = "pfx_";
constexpr const char* kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int64_t kPairingTtl = 3600;
constexpr int64_t kAuthCodeTtl = 600;
constexpr size_t kMaxDeleteIds = 500;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

std::optional<int64_t> parseInt(std::string s) {
  s = std::string(TrimSpace(s));
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

// Ids go out as JSON numbers for even ids and as strings for odd ones, so a
// client must decode both forms.
Json idJson(int64_t id) {
  if (id % 2 == 0) return Json(id);
  return Json(std::to_string(id));
}

std::string randomToken(size_t bytes) {
  auto r = RandomString(bytes);
  if (!r.ok()) std::abort();  // no secure randomness: nothing safe can be issued
  return Base64URL(*r);
}

std::string hashToken(const std::string& token) { return Sha256Hex(token); }

// Upload keys are "up_" and 32 base64url characters (24 random bytes). Only
// keys of that form are looked up, and only a key read back from the
// session table ever names a folder, so no request text reaches a path.
constexpr size_t kUploadKeyRandomBytes = 24;
bool validUploadKey(std::string_view key) {
  if (key.size() != 3 + 32 || key.substr(0, 3) != "up_") return false;
  for (char ch : key.substr(3)) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += StrFormat("%%%02X", ch);
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != '"' &&
         s[plain] != '\\') {
    plain++;
  }
  out.append(s.data(), plain);
  s.remove_prefix(plain);
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          out += StrFormat("\\u%04x", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

struct IdArg {
  int64_t id = -1;   // -1: not a usable id (reported as missing)
  std::string text;  // as the caller wrote it
};

Result<std::vector<IdArg>> parseIds(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error::New("ids must be a JSON array");
  std::vector<IdArg> out;
  for (const Json& v : j) {
    IdArg a;
    if (v.is_string()) {
      a.text = v.get<std::string>();
      a.id = ParseId(a.text).value_or(-1);
    } else if (v.is_number_integer()) {
      a.id = v.get<int64_t>();
      a.text = std::to_string(a.id);
    } else {
      a.text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out.push_back(std::move(a));
  }
  return out;
}

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,
  name TEXT, current_ws INTEGER DEFAULT 0, created INTEGER);
CREATE TABLE IF NOT EXISTS workspaces(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, type TEXT,
  quota INTEGER, trash_id INTEGER, epoch TEXT, version INTEGER, created INTEGER);
CREATE TABLE IF NOT EXISTS members(ws INTEGER, user INTEGER, role TEXT, PRIMARY KEY(ws, user));
CREATE TABLE IF NOT EXISTS devices(id INTEGER PRIMARY KEY AUTOINCREMENT, user INTEGER, name TEXT,
  platform TEXT, token_hash TEXT UNIQUE, created INTEGER, revoked INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS pairing(code TEXT PRIMARY KEY, user INTEGER, expires INTEGER,
  used INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_codes(code TEXT PRIMARY KEY, user INTEGER, challenge TEXT,
  redirect_uri TEXT, device_name TEXT, platform TEXT, expires INTEGER, used INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY AUTOINCREMENT, ws INTEGER, parent INTEGER,
  type TEXT, name TEXT, fold TEXT, size INTEGER, mtime_ms INTEGER, sha TEXT, created INTEGER,
  trashed_at INTEGER DEFAULT 0, in_trash INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS items_child ON items(parent, fold);
CREATE INDEX IF NOT EXISTS items_ws_live ON items(ws, in_trash, id);
CREATE INDEX IF NOT EXISTS items_sha ON items(sha);
CREATE TABLE IF NOT EXISTS uploads(key TEXT PRIMARY KEY, ws INTEGER, user INTEGER, parent INTEGER,
  name TEXT, size INTEGER, chunk_size INTEGER, total INTEGER, replace_id INTEGER, sha TEXT,
  mtime_ms INTEGER, updated INTEGER);
CREATE TABLE IF NOT EXISTS upload_chunks(key TEXT, idx INTEGER, PRIMARY KEY(key, idx));
)sql";

const char* kItemCols = "id, ws, parent, type, name, size, mtime_ms, sha, created, trashed_at";

}  // namespace

Reply Reply::Ok(Json result) {
  Reply r;
  r.body = result.is_object() ? std::move(result) : Json::object();
  r.body["success"] = true;
  return r;
}

Reply Reply::Fail(int status, std::string code, std::string message) {
  Reply r;
  r.status = status;
  r.body = Json::object();
  r.body["success"] = false;
  if (!code.empty()) r.body["error"] = std::move(code);
  r.body["message"] = std::move(message);
  return r;
}

std::string HmacSha256(const std::string& key, const std::string& msg) {
  std::string k = key;
  if (k.size() > 64) {
    auto d = Sha256Of(k);
    k.assign(d.begin(), d.end());
  }
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (size_t i = 0; i < 64; i++) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  auto inner = Sha256Of(ipad + msg);
  auto outer = Sha256Of(opad + std::string(inner.begin(), inner.end()));
  return std::string(outer.begin(), outer.end());
}

std::optional<int64_t> ParseId(const std::string& s) {
  auto v = parseInt(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Opening and settings

Error Service::Open(const std::string& data_dir, Settings settings) {
  std::error_code ec;
  for (const char* sub : {"", "blobs", "uploads", "tmp"}) {
    fs::create_directories(fs::path(data_dir) / sub, ec);
    if (ec) return Error::New("could not create the data folder " + data_dir + ": " + ec.message());
  }
  ::chmod(data_dir.c_str(), 0700);
  data_dir_ = data_dir;
  std::lock_guard<std::mutex> l(mu_);
  settings_ = std::move(settings);
  PELLIX_RETURN_IF_ERROR(db_.Open((fs::path(data_dir) / "meta.db").string()));
  PELLIX_RETURN_IF_ERROR(migrate());
  Stmt q(db_.raw(), "SELECT v FROM meta WHERE k='link_key'");
  if (q.Step()) {
    auto k = HexDecode(q.Text(0));
    if (k.ok()) link_key_ = *k;
  }
  if (link_key_.empty()) {
    auto k = RandomString(32);
    if (!k.ok()) return Error::Wrap(k.error(), "could not make the link key");
    link_key_ = *k;
    Stmt ins(db_.raw(), "INSERT OR REPLACE INTO meta(k, v) VALUES('link_key', ?)");
    PELLIX_RETURN_IF_ERROR(ins.Bind(1, HexEncode(link_key_)).Run());
  }
  // Chunk folders without a session row (a crash between the two) and
  // half-written files are cleared on start; sessions that survive keep
  // their chunks.
  std::set<std::string> live;
  {
    Stmt q(db_.raw(), "SELECT key FROM uploads");
    while (q.Step()) live.insert(q.Text(0));
  }
  for (const auto& e : fs::directory_iterator(fs::path(data_dir) / "uploads", ec)) {
    // Only what this server made: a folder with any other name is left alone.
    std::string name = e.path().filename().string();
    if (validUploadKey(name) && !live.count(name)) fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(fs::path(data_dir) / "tmp", ec)) {
    fs::remove_all(e.path(), ec);
  }
  return Error();
}

Error Service::migrate() {
  // A large page cache: tree answers walk every row of a workspace.
  PELLIX_RETURN_IF_ERROR(db_.Exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144; "
      "PRAGMA mmap_size=1073741824;"));
  return db_.Exec(kSchema);
}

void Service::SetBaseURL(const std::string& base) {
  std::lock_guard<std::mutex> l(mu_);
  base_url_ = base;
}
std::string Service::BaseURL() const {
  std::lock_guard<std::mutex> l(mu_);
  return base_url_;
}
Settings Service::GetSettings() const {
  std::lock_guard<std::mutex> l(mu_);
  return settings_;
}
void Service::SetSettings(const Settings& s) {
  std::lock_guard<std::mutex> l(mu_);
  settings_ = s;
}

// ---------------------------------------------------------------------------
// Small queries

std::optional<Service::Item> Service::item(int64_t id) {
  Stmt q(db_.raw(), std::string("SELECT ") + kItemCols + " FROM items WHERE id=?");
  q.Bind(1, id);
  if (!q.Step()) return std::nullopt;
  Item it;
  it.id = q.Int(0);
  it.ws = q.Int(1);
  it.parent = q.Int(2);
  it.type = q.Text(3).empty() ? 'f' : q.Text(3)[0];
  it.name = q.Text(4);
  it.size = q.Int(5);
  it.mtime_ms = q.Int(6);
  it.sha = q.Text(7);
  it.created = q.Int(8);
  it.trashed_at = q.Int(9);
  return it;
}

std::optional<Service::Item> Service::childByKey(int64_t ws, int64_t parent, const std::string& key,
                                                 int64_t except) {
  Stmt q(db_.raw(), "SELECT id FROM items WHERE ws=? AND parent=? AND fold=? AND id<>? LIMIT 1");
  q.Bind(1, ws).Bind(2, parent).Bind(3, key).Bind(4, except);
  if (!q.Step()) return std::nullopt;
  return item(q.Int(0));
}

bool Service::inTrash(const Item& it) {
  Stmt q(db_.raw(), "SELECT in_trash FROM items WHERE id=?");
  q.Bind(1, it.id);
  return q.Step() && q.Int(0) != 0;
}

int64_t Service::trashId(int64_t ws) {
  Stmt q(db_.raw(), "SELECT trash_id FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  return q.Step() ? q.Int(0) : 0;
}

int64_t Service::used(int64_t ws) {
  if (auto it = used_.find(ws); it != used_.end()) return it->second;
  Stmt q(db_.raw(), "SELECT COALESCE(SUM(size), 0) FROM items WHERE ws=? AND type='f'");
  q.Bind(1, ws);
  int64_t u = q.Step() ? q.Int(0) : 0;
  used_[ws] = u;
  return u;
}

int64_t Service::quota(int64_t ws) {
  Stmt q(db_.raw(), "SELECT quota FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  return q.Step() ? q.Int(0) : 0;
}

std::string Service::fingerprint(int64_t ws) {
  Stmt q(db_.raw(), "SELECT epoch, version FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  if (!q.Step()) return "";
  return q.Text(0) + "-" + std::to_string(q.Int(1));
}

void Service::bump(int64_t ws) {
  used_.erase(ws);  // every change goes through here, so the sum is taken again
  Stmt q(db_.raw(), "UPDATE workspaces SET version=version+1 WHERE id=?");
  (void)q.Bind(1, ws).Run();
}

std::string Service::freeName(int64_t ws, int64_t parent, const std::string& name, int64_t except) {
  if (!childByKey(ws, parent, NameKey(name), except)) return name;
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2;; n++) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!childByKey(ws, parent, NameKey(candidate), except)) return candidate;
  }
}

int64_t Service::insertItem(const Item& it) {
  Stmt q(db_.raw(),
         "INSERT INTO items(ws, parent, type, name, fold, size, mtime_ms, sha, created, trashed_at,"
         " in_trash) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  q.Bind(1, it.ws).Bind(2, it.parent).Bind(3, std::string(1, it.type)).Bind(4, it.name);
  q.Bind(5, NameKey(it.name)).Bind(6, it.size).Bind(7, it.mtime_ms).Bind(8, it.sha);
  q.Bind(9, it.created).Bind(10, it.trashed_at).Bind(11, 0);
  if (!q.Run().ok()) return 0;
  return db_.LastInsertId();
}

void Service::purge(int64_t id) {
  std::vector<std::string> shas;
  {
    Stmt q(db_.raw(),
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) SELECT DISTINCT sha FROM items WHERE id IN sub AND type='f'");
    q.Bind(1, id);
    while (q.Step()) shas.push_back(q.Text(0));
  }
  Stmt del(db_.raw(),
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) DELETE FROM items WHERE id IN sub");
  (void)del.Bind(1, id).Run();
  for (const std::string& sha : shas) {
    Stmt q(db_.raw(), "SELECT 1 FROM items WHERE sha=? LIMIT 1");
    q.Bind(1, sha);
    if (!q.Step() && !sha.empty()) {
      std::error_code ec;
      fs::remove(blobPath(sha), ec);
    }
  }
}

std::string Service::blobPath(const std::string& sha) const {
  return (fs::path(data_dir_) / "blobs" / sha.substr(0, 2) / sha).string();
}

Result<std::string> Service::putBlob(const std::string& content) {
  std::string sha = Sha256Hex(content);
  std::string path = blobPath(sha);
  std::error_code ec;
  if (fs::exists(path, ec)) return sha;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = (fs::path(data_dir_) / "tmp" / ("blob-" + randomToken(12))).string();
  {
    std::ofstream f(tmp, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) return Error::New("could not write " + tmp);
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("could not store content: " + ec.message());
  return sha;
}

std::optional<Reply> Service::parentFolder(int64_t ws, const std::string& text, int64_t* out) {
  *out = 0;
  if (TrimSpace(text).empty()) return std::nullopt;
  auto id = ParseId(text);
  if (!id) return Reply::Fail(404, "not_found", "the folder does not exist");
  auto it = item(*id);
  if (!it || it->ws != ws) return Reply::Fail(404, "not_found", "the folder does not exist");
  if (it->type != 'd') return Reply::Fail(400, "not_a_folder", "the parent is not a folder");
  if (it->id == trashId(ws) || inTrash(*it)) {
    return Reply::Fail(400, "in_trash", "items cannot be placed in the trash this way");
  }
  *out = it->id;
  return std::nullopt;
}

std::optional<Reply> Service::checkName(const std::string& name, int64_t size, bool is_dir) {
  if (!ValidUTF8(name)) return Reply::Fail(400, "invalid_name", "the name is not valid text");
  NameVerdict v =
      CheckName(settings_.blocked_extensions, settings_.max_file_size, name, size, is_dir);
  if (!v.ok) return Reply::Fail(400, "invalid_name", v.reason);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Accounts

int64_t Service::createWorkspace(const std::string& name, const std::string& type, int64_t q) {
  Stmt ins(db_.raw(),
           "INSERT INTO workspaces(name, type, quota, trash_id, epoch, version, created) "
           "VALUES(?,?,?,0,?,1,?)");
  ins.Bind(1, name).Bind(2, type).Bind(3, q).Bind(4, HexEncode(*RandomString(4)));
  ins.Bind(5, nowSec());
  if (!ins.Run().ok()) return 0;
  int64_t ws = db_.LastInsertId();
  Item trash;
  trash.ws = ws;
  trash.type = 'd';
  trash.name = kTrashName;
  trash.mtime_ms = nowMs();
  trash.created = nowSec();
  int64_t tid = insertItem(trash);
  Stmt up(db_.raw(), "UPDATE workspaces SET trash_id=? WHERE id=?");
  (void)up.Bind(1, tid).Bind(2, ws).Run();
  return ws;
}

int64_t Service::createUser(const std::string& email, const std::string& name, int64_t q,
                            const std::string& ws_name) {
  Stmt ins(db_.raw(), "INSERT INTO users(email, name, current_ws, created) VALUES(?,?,0,?)");
  ins.Bind(1, email).Bind(2, name).Bind(3, nowSec());
  if (!ins.Run().ok()) return 0;
  int64_t user = db_.LastInsertId();
  int64_t ws = createWorkspace(ws_name.empty() ? name + "'s files" : ws_name, "personal", q);
  Stmt mem(db_.raw(), "INSERT INTO members(ws, user, role) VALUES(?,?,'owner')");
  (void)mem.Bind(1, ws).Bind(2, user).Run();
  Stmt cur(db_.raw(), "UPDATE users SET current_ws=? WHERE id=?");
  (void)cur.Bind(1, ws).Bind(2, user).Run();
  return user;
}

std::string Service::newPairingCode(int64_t user, int64_t ttl) {
  for (;;) {
    auto bytes = RandomString(8);
    if (!bytes.ok()) std::abort();
    std::string code;
    for (char b : *bytes) code += kPairingAlphabet[static_cast<unsigned char>(b) % 32];
    Stmt ins(db_.raw(), "INSERT INTO pairing(code, user, expires, used) VALUES(?,?,?,0)");
    ins.Bind(1, code).Bind(2, user).Bind(3, nowSec() + ttl);
    if (ins.Run().ok()) return code;
  }
}

std::string Service::newDeviceToken(int64_t user, const std::string& name,
                                    const std::string& platform, int64_t* device) {
  std::string token = std::string(kTokenPrefix) + randomToken(32);
  Stmt ins(db_.raw(),
           "INSERT INTO devices(user, name, platform, token_hash, created, revoked) "
           "VALUES(?,?,?,?,?,0)");
  ins.Bind(1, user).Bind(2, name).Bind(3, platform).Bind(4, hashToken(token)).Bind(5, nowSec());
  (void)ins.Run();
  if (device) *device = db_.LastInsertId();
  return token;
}

std::optional<Reply> Service::Authenticate(const std::string& token, const std::string& ws_header,
                                           Caller* out) {
  if (token.empty()) return Reply::Fail(401, "unauthorized", "sign in required");
  std::lock_guard<std::mutex> l(mu_);
  Stmt q(db_.raw(), "SELECT id, user FROM devices WHERE token_hash=? AND revoked=0");
  q.Bind(1, hashToken(token));
  if (!q.Step()) return Reply::Fail(401, "invalid_token", "this sign-in is no longer valid");
  out->device = q.Int(0);
  out->user = q.Int(1);
  std::string wsh(TrimSpace(ws_header));
  int64_t ws = 0;
  if (!wsh.empty()) {
    auto id = ParseId(wsh);
    if (!id) return Reply::Fail(403, "forbidden", "this workspace is not available to you");
    ws = *id;
  } else {
    Stmt u(db_.raw(), "SELECT current_ws FROM users WHERE id=?");
    u.Bind(1, out->user);
    if (u.Step()) ws = u.Int(0);
  }
  if (ws != 0) {
    Stmt m(db_.raw(), "SELECT 1 FROM members WHERE ws=? AND user=?");
    m.Bind(1, ws).Bind(2, out->user);
    if (!m.Step()) {
      if (!wsh.empty()) {
        return Reply::Fail(403, "forbidden", "this workspace is not available to you");
      }
      ws = 0;
    }
  }
  out->ws = ws;
  return std::nullopt;
}

bool Service::TokenWasRevoked(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt q(db_.raw(), "SELECT 1 FROM devices WHERE token_hash=? AND revoked=1");
  q.Bind(1, hashToken(token));
  return q.Step();
}

// ---------------------------------------------------------------------------
// Account and configuration actions

Reply Service::AppConfig() {
  std::lock_guard<std::mutex> l(mu_);
  Json j;
  j["api_version"] = 1;
  char buf[32];
  std::time_t t = nowSec();
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  j["server_time"] = buf;
  std::string host = base_url_;
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  j["domain"] = host;
  j["min_app_version"] = {{"desktop", settings_.min_desktop_version},
                          {"android", "1.0.0"},
                          {"ios", "1.0.0"}};
  j["auth"] = {{"authorize_url", base_url_ + "/mobile/authorize"},
               {"token_endpoint", base_url_ + "/api"},
               {"token_action", "mobile_token"},
               {"redirect_uris", Json::array({"http://127.0.0.1/callback"})}};
  j["upload"] = {{"chunk_sizes",
                  {{"default", settings_.chunk_size},
                   {"large", settings_.chunk_size},
                   {"huge", settings_.chunk_size}}},
                 {"max_file_size", settings_.max_file_size},
                 {"blocked_extensions", settings_.blocked_extensions}};
  j["links"] = {{"web", base_url_ + "/"}, {"download", base_url_ + "/download"}};
  return Reply::Ok(std::move(j));
}

Reply Service::Session(const Caller& c) {
  std::lock_guard<std::mutex> l(mu_);
  Json j;
  Stmt u(db_.raw(), "SELECT email, name FROM users WHERE id=?");
  u.Bind(1, c.user);
  if (!u.Step()) return Reply::Fail(401, "invalid_token", "this sign-in is no longer valid");
  j["user"] = {{"id", idJson(c.user)}, {"email", u.Text(0)}, {"name", u.Text(1)}};
  Stmt d(db_.raw(), "SELECT name, platform FROM devices WHERE id=?");
  d.Bind(1, c.device);
  if (d.Step()) {
    j["device"] = {{"id", idJson(c.device)}, {"name", d.Text(0)}, {"platform", d.Text(1)}};
  }
  j["current_workspace_id"] = c.ws == 0 ? Json("") : idJson(c.ws);
  Json list = Json::array();
  Stmt w(db_.raw(),
         "SELECT w.id, w.name, w.type, m.role, w.quota FROM members m JOIN workspaces w ON "
         "w.id=m.ws WHERE m.user=? ORDER BY w.id");
  w.Bind(1, c.user);
  std::vector<Json> rows;
  while (w.Step()) {
    rows.push_back({{"id", idJson(w.Int(0))},
                    {"name", w.Text(1)},
                    {"type", w.Text(2)},
                    {"role", w.Text(3)},
                    {"limit", w.Int(4)},
                    {"current", w.Int(0) == c.ws},
                    {"wsid", w.Int(0)}});
  }
  for (Json& r : rows) {
    r["used"] = used(r["wsid"].get<int64_t>());
    r.erase("wsid");
    list.push_back(std::move(r));
  }
  j["workspaces"] = std::move(list);
  return Reply::Ok(std::move(j));
}

Reply Service::Logout(const Caller& c) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt q(db_.raw(), "UPDATE devices SET revoked=1 WHERE id=?");
  (void)q.Bind(1, c.device).Run();
  return Reply::Ok();
}

Reply Service::StorageInfo(const Caller& c) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  Stmt w(db_.raw(), "SELECT name, quota FROM workspaces WHERE id=?");
  w.Bind(1, c.ws);
  if (!w.Step()) return Reply::Fail(403, "forbidden", "no workspace is selected");
  int64_t u = used(c.ws);
  Json j;
  j["workspace"] = {{"id", idJson(c.ws)}, {"name", w.Text(0)}, {"used", u}, {"limit", w.Int(1)}};
  j["used"] = u;
  j["quota"] = w.Int(1);
  return Reply::Ok(std::move(j));
}

// ---------------------------------------------------------------------------
// Tree actions

Reply Service::SyncTree(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string fp = fingerprint(c.ws);
  int64_t trash = trashId(c.ws);
  std::string known(TrimSpace(param(p, "known")));
  Reply r;
  std::string& out = r.raw;
  out.reserve(256);
  out += "{\"success\":true,\"workspace_id\":" + std::to_string(c.ws) + ",\"fingerprint\":";
  appendJsonString(out, fp);
  out += ",\"server_time\":" + std::to_string(nowSec());
  out += ",\"trash_id\":\"" + std::to_string(trash) + "\"";
  if (!known.empty() && known == fp) {
    out += ",\"unchanged\":true}";
    return r;
  }
  bool with_trash = param(p, "include_trash") == "1" || param(p, "include_trash") == "true";
  out += ",\"unchanged\":false,\"items\":[";
  Stmt q(db_.raw(),
         with_trash ? "SELECT id, parent, type, name, size, mtime_ms, sha, created FROM items "
                      "WHERE ws=? ORDER BY id"
                    : "SELECT id, parent, type, name, size, mtime_ms, sha, created FROM items "
                      "NOT INDEXED WHERE ws=? AND in_trash=0 ORDER BY id");
  q.Bind(1, c.ws);
  bool first = true;
  auto num = [&out](int64_t v, bool quoted) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    if (quoted) out += '"';
    out.append(buf, res.ptr);
    if (quoted) out += '"';
  };
  while (q.Step()) {
    int64_t id = q.Int(0), parent = q.Int(1);
    bool as_text = id % 2 == 1;
    if (!first) out += ',';
    first = false;
    out += '[';
    num(id, as_text);
    out += ',';
    if (parent == 0) {
      out += as_text ? "\"\"" : "null";
    } else {
      num(parent, as_text);
    }
    bool dir = q.View(2) == "d";
    out += dir ? ",\"d\"," : ",\"f\",";
    appendJsonString(out, q.View(3));
    if (dir && id % 4 == 0) {
      out += ']';  // the short form: optional fields left out
      continue;
    }
    out += ',';
    num(q.Int(4), as_text);
    out += ',';
    num(q.Int(5), false);
    out += ",\"";
    out += q.View(6);
    out += "\",";
    num(q.Int(7), false);
    out += ']';
  }
  out += "]}";
  return r;
}

Reply Service::CreateFolder(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string name = param(p, "name");
  if (auto bad = checkName(name, 0, true)) return *bad;
  int64_t parent = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &parent)) return *bad;
  if (auto other = childByKey(c.ws, parent, NameKey(name), 0)) {
    if (other->type == 'd' && other->id != trashId(c.ws)) {
      // A repeated create (an answer lost on the way) finds its own folder.
      return Reply::Ok({{"id", idJson(other->id)}, {"existing", true}});
    }
    return Reply::Fail(400, "name_taken", "an item with that name already exists");
  }
  Item it;
  it.ws = c.ws;
  it.parent = parent;
  it.type = 'd';
  it.name = name;
  it.mtime_ms = nowMs();
  it.created = nowSec();
  int64_t id = insertItem(it);
  if (id == 0) return Reply::Fail(500, "internal", "could not create the folder");
  bump(c.ws);
  return Reply::Ok({{"id", idJson(id)}});
}

Reply Service::Rename(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto id = ParseId(param(p, "id"));
  std::optional<Item> it = id ? item(*id) : std::nullopt;
  if (!it || it->ws != c.ws) return Reply::Fail(404, "not_found", "the item does not exist");
  if (it->id == trashId(c.ws)) {
    return Reply::Fail(400, "trash_folder", "the trash folder cannot be renamed");
  }
  std::string name = param(p, "name");
  if (name == it->name) return Reply::Ok();
  if (auto bad = checkName(name, it->size, it->type == 'd')) return *bad;
  if (childByKey(c.ws, it->parent, NameKey(name), it->id)) {
    return Reply::Fail(400, "name_taken", "an item with that name already exists");
  }
  Stmt q(db_.raw(), "UPDATE items SET name=?, fold=? WHERE id=?");
  (void)q.Bind(1, name).Bind(2, NameKey(name)).Bind(3, it->id).Run();
  bump(c.ws);
  return Reply::Ok();
}

Reply Service::Paste(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  if (param(p, "operation") != "move") {
    return Reply::Fail(400, "bad_operation", "only the move operation is supported");
  }
  auto ids = parseIds(param(p, "ids"));
  if (!ids.ok()) return Reply::Fail(400, "bad_ids", ids.error().Text());
  int64_t target = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &target)) return *bad;
  int64_t trash = trashId(c.ws);
  std::vector<Item> moves;
  for (const IdArg& arg : *ids) {
    auto it = arg.id > 0 ? item(arg.id) : std::nullopt;
    if (!it || it->ws != c.ws) return Reply::Fail(404, "not_found", "the item does not exist");
    if (it->id == trash) return Reply::Fail(400, "trash_folder", "the trash folder cannot be moved");
    if (it->parent == target) continue;  // already there: a repeated move
    // A folder cannot go below itself.
    for (int64_t up = target; up != 0;) {
      if (up == it->id) return Reply::Fail(400, "cycle", "a folder cannot be moved into itself");
      auto u = item(up);
      up = u ? u->parent : 0;
    }
    if (childByKey(c.ws, target, NameKey(it->name), it->id)) {
      return Reply::Fail(400, "name_taken", "an item with that name already exists there");
    }
    moves.push_back(*it);
  }
  if (moves.empty()) return Reply::Ok();
  Tx tx(db_);
  for (const Item& it : moves) {
    Stmt q(db_.raw(), "UPDATE items SET parent=?, trashed_at=0 WHERE id=?");
    (void)q.Bind(1, target).Bind(2, it.id).Run();
    Stmt t(db_.raw(),
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) UPDATE items SET in_trash=0 WHERE id IN sub");
    (void)t.Bind(1, it.id).Run();
  }
  bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok();
}

Reply Service::SyncDelete(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto ids = parseIds(param(p, "ids"));
  if (!ids.ok()) return Reply::Fail(400, "bad_ids", ids.error().Text());
  if (ids->size() > kMaxDeleteIds) return Reply::Fail(400, "too_many_ids", "too many ids in one call");
  int64_t trash = trashId(c.ws);
  Json deleted = Json::array(), missing = Json::array();
  Tx tx(db_);
  bool changed = false;
  for (const IdArg& arg : *ids) {
    auto it = arg.id > 0 ? item(arg.id) : std::nullopt;
    if (!it || it->ws != c.ws) {
      missing.push_back(arg.text);
      continue;
    }
    if (it->id == trash) {
      return Reply::Fail(400, "trash_folder", "the trash folder cannot be deleted");
    }
    if (!inTrash(*it)) {
      std::string name = freeName(c.ws, trash, it->name, it->id);
      Stmt q(db_.raw(), "UPDATE items SET parent=?, name=?, fold=?, trashed_at=? WHERE id=?");
      (void)q.Bind(1, trash).Bind(2, name).Bind(3, NameKey(name)).Bind(4, nowMs()).Bind(5, it->id)
          .Run();
      Stmt t(db_.raw(),
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
             "items.parent=sub.id) UPDATE items SET in_trash=1 WHERE id IN sub");
      (void)t.Bind(1, it->id).Run();
      changed = true;
    }
    deleted.push_back(arg.text);
  }
  if (changed) bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok({{"deleted", deleted}, {"missing", missing}});
}

Reply Service::SyncTrashFree(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto want = parseInt(param(p, "bytes"));
  if (!want || *want < 0) return Reply::Fail(400, "bad_bytes", "bytes must be a whole number");
  int64_t trash = trashId(c.ws);
  std::vector<int64_t> order;
  {
    Stmt q(db_.raw(), "SELECT id FROM items WHERE parent=? ORDER BY trashed_at, id");
    q.Bind(1, trash);
    while (q.Step()) order.push_back(q.Int(0));
  }
  int64_t freed = 0;
  Tx tx(db_);
  bool changed = false;
  for (int64_t id : order) {
    if (freed >= *want) break;
    Stmt s(db_.raw(),
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) SELECT COALESCE(SUM(size),0) FROM items WHERE id IN sub AND "
           "type='f'");
    s.Bind(1, id);
    int64_t size = s.Step() ? s.Int(0) : 0;
    purge(id);
    freed += size;
    changed = true;
  }
  if (changed) bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok({{"freed", freed}});
}

// ---------------------------------------------------------------------------
// Uploads

std::optional<Service::Upload> Service::upload(const std::string& key) {
  if (!validUploadKey(key)) return std::nullopt;
  Stmt q(db_.raw(),
         "SELECT key, ws, user, parent, name, size, chunk_size, total, replace_id, sha, mtime_ms, "
         "updated FROM uploads WHERE key=?");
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
  if (u.updated + settings_.session_ttl_seconds < nowSec()) {
    dropUpload(key);
    return std::nullopt;
  }
  return u;
}

std::vector<int64_t> Service::missingChunks(const Upload& u) {
  std::vector<bool> have(static_cast<size_t>(u.total), false);
  Stmt q(db_.raw(), "SELECT idx FROM upload_chunks WHERE key=?");
  q.Bind(1, u.key);
  while (q.Step()) {
    int64_t i = q.Int(0);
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
  if (!validUploadKey(key)) return;
  running_.erase(key);
  Stmt a(db_.raw(), "DELETE FROM uploads WHERE key=?");
  (void)a.Bind(1, key).Run();
  Stmt b(db_.raw(), "DELETE FROM upload_chunks WHERE key=?");
  (void)b.Bind(1, key).Run();
  std::error_code ec;
  fs::remove_all(fs::path(data_dir_) / "uploads" / key, ec);
}

void Service::DropUploadSession(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  auto u = upload(param(p, "upload_key"));
  if (u && u->ws == c.ws) dropUpload(u->key);
}

Reply Service::UploadInit(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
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
  if (!TrimSpace(param(p, "replace_id")).empty()) {
    auto rid = ParseId(param(p, "replace_id"));
    auto it = rid ? item(*rid) : std::nullopt;
    if (!it || it->ws != c.ws || inTrash(*it)) {
      return Reply::Fail(404, "not_found", "the file to replace does not exist");
    }
    if (it->type != 'f') return Reply::Fail(400, "not_a_file", "only a file can be replaced");
    replace = it->id;
    replaced_size = it->size;
  }
  int64_t q = quota(c.ws);
  if (q > 0 && used(c.ws) - replaced_size + *size > q) {
    Reply r = Reply::Fail(413, "quota", "your storage is full");
    r.body["quota"] = true;
    return r;
  }
  auto mtime = parseInt(param(p, "mtime_ms")).value_or(0);
  // The same file to the same place resumes the open session.
  Stmt f(db_.raw(),
         "SELECT key FROM uploads WHERE ws=? AND parent=? AND name=? AND size=? AND replace_id=? "
         "ORDER BY updated DESC LIMIT 1");
  f.Bind(1, c.ws).Bind(2, parent).Bind(3, name).Bind(4, *size).Bind(5, replace);
  if (f.Step()) {
    std::string key = f.Text(0);
    auto u = upload(key);
    if (u && !completing_.count(key) && !(sha.size() && u->sha.size() && sha != u->sha)) {
      Stmt t(db_.raw(), "UPDATE uploads SET updated=?, mtime_ms=?, sha=? WHERE key=?");
      (void)t.Bind(1, nowSec()).Bind(2, mtime > 0 ? mtime : u->mtime_ms)
          .Bind(3, sha.empty() ? u->sha : sha).Bind(4, key).Run();
      Json missing = missingChunks(*u);
      return Reply::Ok({{"upload_key", key},
                        {"parent_id", parent == 0 ? Json("") : idJson(parent)},
                        {"chunk_size", u->chunk_size},
                        {"total_chunks", u->total},
                        {"missing_chunks", missing},
                        {"resumed", true}});
    }
    if (u && !completing_.count(key)) dropUpload(key);
  }
  Upload u;
  u.key = "up_" + randomToken(kUploadKeyRandomBytes);
  u.chunk_size = settings_.chunk_size;
  u.total = *size == 0 ? 1 : (*size + u.chunk_size - 1) / u.chunk_size;
  Stmt ins(db_.raw(),
           "INSERT INTO uploads(key, ws, user, parent, name, size, chunk_size, total, replace_id, "
           "sha, mtime_ms, updated) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  ins.Bind(1, u.key).Bind(2, c.ws).Bind(3, c.user).Bind(4, parent).Bind(5, name).Bind(6, *size);
  ins.Bind(7, u.chunk_size).Bind(8, u.total).Bind(9, replace).Bind(10, sha).Bind(11, mtime);
  ins.Bind(12, nowSec());
  if (Error e = ins.Run(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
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

Reply Service::UploadChunk(const Caller& c, const Params& p, const std::string& body) {
  std::string key = param(p, "upload_key");
  std::string file;
  int64_t index = 0, offset = 0;
  std::shared_ptr<RunningHash> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto u = upload(key);
    if (!u || u->ws != c.ws || completing_.count(key)) return goneReply();
    auto idx = parseInt(param(p, "index"));
    if (!idx || *idx < 0 || *idx >= u->total) {
      return Reply::Fail(400, "bad_index", "the chunk index is outside the file");
    }
    index = *idx;
    offset = index * u->chunk_size;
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
    std::lock_guard<std::mutex> l(mu_);
    if (!upload(key) || completing_.count(key)) return goneReply();
    writing_[key]++;
  }
  // Chunks go straight to their place in the session's one file, outside
  // the lock, so completion has nothing to assemble. Completion waits for
  // writes in flight (it answers busy meanwhile).
  bool written = writeAt(file, offset, body);
  std::unique_lock<std::mutex> l(mu_);
  if (--writing_[key] == 0) writing_.erase(key);
  auto u = upload(key);
  if (!u) return goneReply();
  if (!written) return Reply::Fail(500, "internal", "could not store the chunk");
  Stmt q(db_.raw(), "INSERT OR IGNORE INTO upload_chunks(key, idx) VALUES(?,?)");
  (void)q.Bind(1, key).Bind(2, index).Run();
  bool fresh = db_.Changes() > 0;
  Stmt t(db_.raw(), "UPDATE uploads SET updated=? WHERE key=?");
  (void)t.Bind(1, nowSec()).Bind(2, key).Run();
  if (auto it = running_.find(key); it != running_.end()) {
    run = it->second;
    if (!fresh) run->valid = false;
  }
  Upload done = *u;
  l.unlock();
  if (run && run->valid) {
    run->have[static_cast<size_t>(index)] = true;
    advanceHash(*run, file, index, body, done);
  }
  return Reply::Ok({{"index", index}});
}

std::string Service::uploadFile(const std::string& key) const {
  return (fs::path(data_dir_) / "uploads" / key / "data").string();
}

bool Service::writeAt(const std::string& file, int64_t offset, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool Service::hashRange(const std::string& file, int64_t from, int64_t to, Sha256& h) {
  if (from >= to) return true;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (int64_t off = from; ok && off < to;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - off, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      h.Update(buf.data(), static_cast<size_t>(n));
      off += n;
    }
  }
  ::close(fd);
  return ok;
}

void Service::advanceHash(RunningHash& run, const std::string& file, int64_t index,
                          const std::string& body, const Upload& u) {
  // Whoever holds the lock goes on to the chunks that came early, reading
  // them from the file; everyone else answers at once. A chunk left behind
  // is taken up by a later arrival, or at completion.
  std::unique_lock<std::mutex> l(run.mu, std::try_to_lock);
  if (!l.owns_lock() || !run.valid) return;
  if (run.next == index) {
    run.h.Update(body);
    run.next++;
  }
  while (run.next < u.total && run.valid && run.have[static_cast<size_t>(run.next)]) {
    int64_t from = run.next * u.chunk_size;
    if (!hashRange(file, from, std::min(u.size, from + u.chunk_size), run.h)) {
      run.valid = false;
      return;
    }
    run.next++;
  }
}

Reply Service::UploadComplete(const Caller& c, const Params& p) {
  std::string key = param(p, "upload_key");
  std::string want_sha = AsciiLower(TrimSpace(param(p, "sha256")));
  Upload u;
  std::shared_ptr<RunningHash> run;
  {
    std::lock_guard<std::mutex> l(mu_);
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
    std::lock_guard<std::mutex> rl(run->mu);
    if (run->valid) {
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
  std::lock_guard<std::mutex> l(mu_);
  completing_.erase(key);
  auto still = upload(key);
  if (!still) return goneReply();
  if (!io_ok) return Reply::Fail(500, "internal", "could not read the upload");
  std::string expected = want_sha.empty() ? u.sha : want_sha;
  if (!expected.empty() && expected != sha) {
    dropUpload(key);
    return Reply::Fail(400, "sha256_mismatch", "the file does not match its checksum");
  }
  int64_t replaced_size = 0;
  if (u.replace_id) {
    if (auto r = item(u.replace_id)) replaced_size = r->size;
  }
  int64_t q = quota(c.ws);
  if (q > 0 && used(c.ws) - replaced_size + u.size > q) {
    Reply r = Reply::Fail(413, "quota", "your storage is full");
    r.body["quota"] = true;
    return r;
  }
  // The session's file becomes the content by a rename.
  std::string dest = blobPath(sha);
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (!fs::exists(dest, ec)) {
    fs::rename(file, dest, ec);
    if (ec) return Reply::Fail(500, "internal", "could not store the file");
  }
  auto mtime = parseInt(param(p, "mtime_ms")).value_or(0);
  if (mtime <= 0) mtime = u.mtime_ms;
  Caller owner = c;
  Reply r = storeFile(owner, u.parent, u.name, u.size, sha, mtime, u.replace_id);
  if (r.status == 200) dropUpload(key);
  return r;
}

Reply Service::storeFile(const Caller& c, int64_t parent, const std::string& name, int64_t size,
                         const std::string& sha, int64_t mtime_ms, int64_t replace_id) {
  if (mtime_ms <= 0) mtime_ms = nowMs();
  std::optional<Item> target;
  if (replace_id) {
    target = item(replace_id);
    if (target && (target->ws != c.ws || target->type != 'f' || inTrash(*target))) {
      target.reset();
    }
  }
  Tx tx(db_);
  Item out;
  bool replaced = false;
  if (target) {
    std::string old_sha = target->sha;
    Stmt q(db_.raw(), "UPDATE items SET size=?, sha=?, mtime_ms=? WHERE id=?");
    (void)q.Bind(1, size).Bind(2, sha).Bind(3, mtime_ms).Bind(4, target->id).Run();
    out = *target;
    replaced = true;
    if (old_sha != sha) {
      Stmt s(db_.raw(), "SELECT 1 FROM items WHERE sha=? LIMIT 1");
      s.Bind(1, old_sha);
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

Reply Service::UploadAbort(const Caller& c, const Params& p) {
  std::lock_guard<std::mutex> l(mu_);
  std::string key = param(p, "upload_key");
  auto u = upload(key);
  if (u && u->ws == c.ws && !completing_.count(key)) dropUpload(key);
  return Reply::Ok();
}

Reply Service::PutEmpty(const Caller& c, const Params& p) {
  auto empty = putBlob("");
  if (!empty.ok()) return Reply::Fail(500, "internal", empty.error().Text());
  std::lock_guard<std::mutex> l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string name = param(p, "name");
  if (auto bad = checkName(name, 0, false)) return *bad;
  int64_t parent = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &parent)) return *bad;
  int64_t replace = 0;
  if (!TrimSpace(param(p, "replace_id")).empty()) {
    auto rid = ParseId(param(p, "replace_id"));
    auto it = rid ? item(*rid) : std::nullopt;
    if (!it || it->ws != c.ws || inTrash(*it)) {
      return Reply::Fail(404, "not_found", "the file to replace does not exist");
    }
    if (it->type != 'f') return Reply::Fail(400, "not_a_file", "only a file can be replaced");
    replace = it->id;
  }
  return storeFile(c, parent, name, 0, *empty, parseInt(param(p, "mtime_ms")).value_or(0),
                   replace);
}

// ---------------------------------------------------------------------------
// Downloads

std::string Service::sign(const std::string& text) const {
  return HexEncode(HmacSha256(link_key_, text));
}

Reply Service::SignedURL(const Caller& c, const Params& p, bool already_expired) {
  std::lock_guard<std::mutex> l(mu_);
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
  if (ttl < 1 || ttl > 86400) ttl = 3600;
  int64_t exp = already_expired ? nowSec() - 1 : nowSec() + ttl;
  std::string ws = std::to_string(c.ws), sid = std::to_string(it->id);
  std::string sig = sign(ws + "\n" + sid + "\n" + it->sha + "\n" + std::to_string(exp));
  std::string url = base_url_ + "/dl/" + ws + "/" + sid + "?v=" + it->sha +
                    "&exp=" + std::to_string(exp) + "&sig=" + sig;
  return Reply::Ok({{"url", url}, {"expires", exp}, {"size", it->size}});
}

Service::LinkCheck Service::CheckLink(const std::string& ws, const std::string& id,
                                      const std::string& sha, const std::string& exp,
                                      const std::string& sig, Blob* blob) {
  std::string want = sign(ws + "\n" + id + "\n" + sha + "\n" + exp);
  if (sig.empty() || !ConstantTimeEqual(want, AsciiLower(sig))) return LinkCheck::kBad;
  auto e = parseInt(exp);
  if (!e || *e < nowSec()) return LinkCheck::kExpired;
  std::lock_guard<std::mutex> l(mu_);
  auto iid = ParseId(id);
  auto it = iid ? item(*iid) : std::nullopt;
  if (!it || std::to_string(it->ws) != ws || it->sha != sha || it->type != 'f') {
    return LinkCheck::kGone;
  }
  blob->path = blobPath(sha);
  blob->size = it->size;
  return LinkCheck::kOk;
}

// ---------------------------------------------------------------------------
// Sign-in

Service::AuthorizeResult Service::Authorize(const Params& q) {
  AuthorizeResult r;
  std::string redirect = param(q, "redirect_uri");
  static const std::regex kLoopback(R"(^http://127\.0\.0\.1:(\d{4,5})/callback$)");
  std::smatch m;
  int port = 0;
  if (std::regex_match(redirect, m, kLoopback)) port = std::stoi(m[1].str());
  if (port < 1024 || port > 65535) {
    // Never send a browser (and a code) to an address we did not check.
    r.status = 400;
    r.page = "The sign-in request is not valid: the redirect address is not allowed.";
    return r;
  }
  std::string state = param(q, "state");
  auto back = [&](const std::string& query) {
    return redirect + "?" + query + "&state=" + percentEncode(state);
  };
  std::string challenge = param(q, "code_challenge");
  bool challenge_ok = challenge.size() >= 43 && challenge.size() <= 128;
  for (char ch : challenge) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')) {
      challenge_ok = false;
    }
  }
  if (param(q, "code_challenge_method") != "S256" || !challenge_ok) {
    r.redirect = back("error=invalid_request");
    return r;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (settings_.authorize_mode == "deny") {
    r.redirect = back("error=access_denied");
    return r;
  }
  int64_t user = settings_.authorize_user;
  if (user == 0) {
    Stmt u(db_.raw(), "SELECT id FROM users ORDER BY id LIMIT 1");
    if (u.Step()) user = u.Int(0);
  }
  if (user == 0) {
    r.redirect = back("error=access_denied");
    return r;
  }
  std::string code = randomToken(32);
  Stmt ins(db_.raw(),
           "INSERT INTO auth_codes(code, user, challenge, redirect_uri, device_name, platform, "
           "expires, used) VALUES(?,?,?,?,?,?,?,0)");
  ins.Bind(1, code).Bind(2, user).Bind(3, challenge).Bind(4, redirect);
  ins.Bind(5, param(q, "device_name")).Bind(6, param(q, "platform")).Bind(7, nowSec() + kAuthCodeTtl);
  (void)ins.Run();
  r.redirect = back("code=" + percentEncode(code));
  return r;
}

Reply Service::MobileToken(const Params& p) {
  std::string grant = param(p, "grant_type");
  std::string code(TrimSpace(param(p, "code")));
  std::lock_guard<std::mutex> l(mu_);
  int64_t user = 0;
  std::string device_name = param(p, "device_name");
  std::string platform = param(p, "platform");
  if (grant == "pairing") {
    Stmt q(db_.raw(), "SELECT user FROM pairing WHERE code=? AND used=0 AND expires>=?");
    q.Bind(1, code).Bind(2, nowSec());
    if (!q.Step()) return Reply::Fail(400, "invalid_grant", "that pairing code is not valid");
    user = q.Int(0);
    Stmt u(db_.raw(), "UPDATE pairing SET used=1 WHERE code=?");
    (void)u.Bind(1, code).Run();
  } else if (grant == "authorization_code") {
    Stmt q(db_.raw(),
           "SELECT user, challenge, redirect_uri, device_name, platform FROM auth_codes WHERE "
           "code=? AND used=0 AND expires>=?");
    q.Bind(1, code).Bind(2, nowSec());
    if (!q.Step()) return Reply::Fail(400, "invalid_grant", "the sign-in code is not valid");
    user = q.Int(0);
    std::string challenge = q.Text(1), redirect = q.Text(2);
    if (device_name.empty()) device_name = q.Text(3);
    if (platform.empty()) platform = q.Text(4);
    // The code is spent by any attempt, so a wrong verifier cannot be retried.
    Stmt u(db_.raw(), "UPDATE auth_codes SET used=1 WHERE code=?");
    (void)u.Bind(1, code).Run();
    if (param(p, "redirect_uri") != redirect) {
      return Reply::Fail(400, "invalid_grant", "the redirect address does not match");
    }
    std::string verifier = param(p, "code_verifier");
    bool ok = verifier.size() >= 43 && verifier.size() <= 128;
    for (char ch : verifier) {
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_' ||
            ch == '~')) {
        ok = false;
      }
    }
    if (!ok || !ConstantTimeEqual(Base64URL(std::string_view(
                                      reinterpret_cast<const char*>(Sha256Of(verifier).data()),
                                      32)),
                                  challenge)) {
      return Reply::Fail(400, "invalid_grant", "the code verifier does not match");
    }
  } else {
    return Reply::Fail(400, "unsupported_grant_type", "that sign-in method is not supported");
  }
  if (device_name.empty()) device_name = "Unnamed device";
  int64_t device = 0;
  std::string token = newDeviceToken(user, device_name, platform, &device);
  Stmt u(db_.raw(), "SELECT email, name FROM users WHERE id=?");
  u.Bind(1, user);
  Json ju = Json::object();
  if (u.Step()) ju = {{"id", idJson(user)}, {"email", u.Text(0)}, {"name", u.Text(1)}};
  return Reply::Ok({{"access_token", token},
                    {"token_type", "bearer"},
                    {"device", {{"id", idJson(device)}, {"name", device_name}}},
                    {"user", ju}});
}

Result<std::string> Service::EnsureDemo() {
  int64_t user = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    Stmt q(db_.raw(), "SELECT id FROM users WHERE email=?");
    q.Bind(1, kDemoEmail);
    if (q.Step()) return newPairingCode(q.Int(0), kPairingTtl * 24);
  }
  auto welcome = putBlob("Welcome to Pellix Files.\n");
  if (!welcome.ok()) return welcome.error();
  std::lock_guard<std::mutex> l(mu_);
  user = createUser(kDemoEmail, "Demo User", settings_.default_quota, "Demo workspace");
  if (user == 0) return Error::New("could not create the demo account");
  Stmt w(db_.raw(), "SELECT current_ws FROM users WHERE id=?");
  w.Bind(1, user);
  int64_t ws = w.Step() ? w.Int(0) : 0;
  Item it;
  it.ws = ws;
  it.type = 'f';
  it.name = "Welcome.txt";
  it.size = 25;
  it.sha = *welcome;
  it.mtime_ms = nowMs();
  it.created = nowSec();
  insertItem(it);
  bump(ws);
  return newPairingCode(user, kPairingTtl * 24);
}

}  // namespace pellix::localserver
