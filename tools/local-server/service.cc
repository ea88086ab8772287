/*
 * Sets up a local file service's SQLite database and blob folder, and answers its sign-in,
 * configuration, session and storage calls. Open comes first: it creates the folders, runs
 * migrate, loads or makes the link key and clears leftovers. After that, Authenticate turns a
 * token into a Caller, which Session, Logout and StorageInfo take as already checked. The private
 * helpers query the shared db_ without locking, so the public methods take mu_ before calling
 * them. Failures travel as ready-made Reply values, and an empty optional means the check passed.
 */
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

namespace {

// Runs on each start, so each statement has to tolerate what already exists. Row ids begin at 1,
// which leaves 0 free to mean "none" for a workspace, parent or failed insert. items.fold holds
// NameKey(name), the form in which sibling names are compared. workspaces has no used column here;
// migrate adds it, for new and old data folders alike.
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
-- The name check of a folder: with (parent, fold) alone SQLite prefers
-- items_ws_live for "ws=? AND parent=? AND fold=?", a walk over the whole
-- workspace on every upload.
CREATE INDEX IF NOT EXISTS items_name ON items(ws, parent, fold);
CREATE TABLE IF NOT EXISTS uploads(key TEXT PRIMARY KEY, ws INTEGER, user INTEGER, parent INTEGER,
  name TEXT, size INTEGER, chunk_size INTEGER, total INTEGER, replace_id INTEGER, sha TEXT,
  mtime_ms INTEGER, updated INTEGER);
CREATE INDEX IF NOT EXISTS uploads_place ON uploads(ws, parent, name);
CREATE TABLE IF NOT EXISTS upload_chunks(key TEXT, idx INTEGER, PRIMARY KEY(key, idx));
)sql";

// The bytes a workspace uses (its files, the trash's included) are kept in
// workspaces.used by the database itself, on every insert, size change and
// delete of an item, so no writer can forget it and no upload sums the
// workspace.
const char* kUsedTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS items_used_insert AFTER INSERT ON items WHEN NEW.type='f' BEGIN
  UPDATE workspaces SET used=used+COALESCE(NEW.size, 0) WHERE id=NEW.ws;
END;
CREATE TRIGGER IF NOT EXISTS items_used_delete AFTER DELETE ON items WHEN OLD.type='f' BEGIN
  UPDATE workspaces SET used=used-COALESCE(OLD.size, 0) WHERE id=OLD.ws;
END;
CREATE TRIGGER IF NOT EXISTS items_used_update AFTER UPDATE OF size, type, ws ON items BEGIN
  UPDATE workspaces SET used=used-COALESCE(OLD.size, 0) WHERE id=OLD.ws AND OLD.type='f';
  UPDATE workspaces SET used=used+COALESCE(NEW.size, 0) WHERE id=NEW.ws AND NEW.type='f';
END;
)sql";


}  // namespace

// A result that is not an object is replaced by an empty one. The success flag is set last, so it
// overrides a "success" key in the result.
Reply Reply::Ok(Json result) {
  Reply r;
  r.body = result.is_object() ? std::move(result) : Json::object();
  r.body["success"] = true;
  return r;
}

// With an empty code the "error" key is left out altogether, while "message" is present even when
// empty.
Reply Reply::Fail(int status, std::string code, std::string message) {
  Reply r;
  r.status = status;
  r.body = Json::object();
  r.body["success"] = false;
  if (!code.empty()) r.body["error"] = std::move(code);
  r.body["message"] = std::move(message);
  return r;
}

// Standard HMAC over a 64-byte block: the inner hash covers ipad plus the message, the outer one
// covers opad plus the inner hash's 32 raw bytes, not their hex form.
std::string HmacSha256(const std::string& key, const std::string& msg) {
  std::string k = key;
  // Must come before the padding: a 100-byte key first shrinks to its 32-byte hash and then gets
  // 32 zero bytes, while a 20-byte key just gets 44.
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

// Zero and negative numbers are refused along with non-numbers, so a caller can treat 0 as "none"
// without a client being able to send it as an id.
std::optional<int64_t> ParseId(const std::string& s) {
  auto v = parseInt(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Opening and settings

Error Service::Open(const std::string& data_dir, Settings settings) {
  std::error_code ec;
  // Folders that exist already are no error here, which lets the same call serve a first start and
  // a reopen.
  for (const char* sub : {"", "blobs", "uploads", "tmp"}) {
    fs::create_directories(fs::path(data_dir) / sub, ec);
    if (ec) return Error::New("could not create the data folder " + data_dir + ": " + ec.message());
  }
  ::chmod(data_dir.c_str(), 0700);
  // Set before the lock and read without it by blobPath and putBlob, so Open has to return before
  // other threads use the service.
  data_dir_ = data_dir;
  MutexLock l(mu_);
  settings_ = std::move(settings);
  PELLIX_RETURN_IF_ERROR(db_.Open((fs::path(data_dir) / "meta.db").string()));
  // Has to run before the first query below, because on a new data folder the meta table does not
  // exist until then.
  PELLIX_RETURN_IF_ERROR(migrate());
  // The key is kept in the database as hex so that it survives a restart. A missing row, or one
  // that does not decode, leaves link_key_ empty and leads to a new key.
  Stmt q(db_, "SELECT v FROM meta WHERE k='link_key'");
  if (q.Step()) {
    auto k = HexDecode(q.Text(0));
    if (k.ok()) link_key_ = *k;
  }
  if (link_key_.empty()) {
    auto k = RandomString(32);
    if (!k.ok()) return Error::Wrap(k.error(), "could not make the link key");
    link_key_ = *k;
    // REPLACE matters when a row exists but could not be decoded: a plain INSERT would fail on the
    // primary key.
    Stmt ins(db_, "INSERT OR REPLACE INTO meta(k, v) VALUES('link_key', ?)");
    PELLIX_RETURN_IF_ERROR(ins.Bind(1, HexEncode(link_key_)).Run());
  }
  // Chunk folders without a session row (a crash between the two) and
  // half-written files are cleared on start; sessions that survive keep
  // their chunks.
  std::set<std::string> live;
  {
    Stmt q(db_, "SELECT key FROM uploads");
    while (q.Step()) live.insert(q.Text(0));
  }
  for (const auto& e : fs::directory_iterator(fs::path(data_dir) / "uploads", ec)) {
    // Only what this server made: anything with another name is left alone.
    std::string name = e.path().filename().string();
    if (!validUploadKey(name)) continue;
    // Three outcomes: an entry with no session row is deleted, a folder with one is converted, and
    // a plain file with one stays as it is.
    if (!live.count(name)) {
      fs::remove_all(e.path(), ec);
    } else if (e.is_directory(ec)) {
      // A session of the older layout (KEY/data) becomes the file KEY.
      fs::path tmp = fs::path(data_dir) / "tmp" / name;
      // The file goes by way of tmp because it cannot take the name KEY while the folder KEY still
      // exists: uploads/KEY/data, then tmp/KEY, then uploads/KEY.
      fs::rename(e.path() / "data", tmp, ec);
      fs::remove_all(e.path(), ec);
      if (!ec) fs::rename(tmp, e.path(), ec);
    }
  }
  // Comes after the loop above, which passes files through tmp. What remains there is unfinished
  // work, such as a blob that putBlob had not yet renamed into place.
  for (const auto& e : fs::directory_iterator(fs::path(data_dir) / "tmp", ec)) {
    fs::remove_all(e.path(), ec);
  }
  return Error();
}

Error Service::migrate() {
  // A large page cache: tree answers walk every row of a workspace. No
  // syncs at all: this server stands in for the service in tests and
  // benchmarks, and surviving a power cut is not its job. A killed server
  // loses nothing (the written pages are the system's by then), and a
  // checkpoint's sync, taken under the service lock, would stall every
  // request behind the disk.
  PELLIX_RETURN_IF_ERROR(db_.Exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144; "
      "PRAGMA mmap_size=1073741824;"));
  PELLIX_RETURN_IF_ERROR(db_.Exec(kSchema));
  bool has_used = false;
  {
    // SQLite has no "ADD COLUMN IF NOT EXISTS", and adding used a second time would be an error,
    // so the column is looked up first.
    Stmt q(db_, "SELECT 1 FROM pragma_table_info('workspaces') WHERE name='used'");
    has_used = q.Step();
  }
  // Column, first sum and triggers are committed together. If the column were saved without its
  // sum, the next start would find it, skip the sum and keep counting from 0.
  Tx tx(db_);
  if (!has_used) {
    // A data folder from before the running sum: take it once.
    PELLIX_RETURN_IF_ERROR(db_.Exec(
        "ALTER TABLE workspaces ADD COLUMN used INTEGER NOT NULL DEFAULT 0; "
        "UPDATE workspaces SET used=(SELECT COALESCE(SUM(size), 0) FROM items "
        "WHERE items.ws=workspaces.id AND type='f');"));
  }
  // Needed on a new database too, where the sum above came to 0 and the triggers do all the
  // counting from then on.
  PELLIX_RETURN_IF_ERROR(db_.Exec(kUsedTriggers));
  return tx.Commit();
}

void Service::SetBaseURL(const std::string& base) {
  MutexLock l(mu_);
  base_url_ = base;
}
std::string Service::BaseURL() const {
  MutexLock l(mu_);
  return base_url_;
}
// Returns a copy taken under the lock, so the caller holds one consistent set that a later
// SetSettings does not alter.
Settings Service::GetSettings() const {
  MutexLock l(mu_);
  return settings_;
}
// Replaces the whole set; to change one field, start from the result of GetSettings, or the others
// fall back to whatever s holds.
void Service::SetSettings(const Settings& s) {
  MutexLock l(mu_);
  settings_ = s;
}

// ---------------------------------------------------------------------------
// Small queries

std::optional<Service::Item> Service::item(int64_t id) {
  // Looks in all workspaces, so a caller given an id from outside has to compare the result's ws
  // itself, as parentFolder does.
  Stmt q(db_, sql::kItemById);
  q.Bind(1, id);
  if (!q.Step()) return std::nullopt;
  Item it;
  it.id = q.Int(0);
  it.ws = q.Int(1);
  it.parent = q.Int(2);
  // Types are one letter, 'd' for a folder and 'f' for a file; an empty type reads as a file.
  it.type = q.Text(3).empty() ? 'f' : q.Text(3)[0];
  it.name = q.Text(4);
  it.size = q.Int(5);
  it.mtime_ms = q.Int(6);
  it.sha = q.Text(7);
  it.created = q.Int(8);
  it.trashed_at = q.Int(9);
  return it;
}

// key must already have gone through NameKey, since that is what insertItem stores in fold; a raw
// name could miss a sibling. The query yields an id, and item then loads the full row.
std::optional<Service::Item> Service::childByKey(int64_t ws, int64_t parent, const std::string& key,
                                                 int64_t except) {
  Stmt q(db_, sql::kChildByKey);
  q.Bind(1, ws).Bind(2, parent).Bind(3, key).Bind(4, except);
  if (!q.Step()) return std::nullopt;
  return item(q.Int(0));
}

// False when the query finds no row. parentFolder tests for the trash folder itself separately,
// because insertItem stores that folder with in_trash 0.
bool Service::inTrash(const Item& it) {
  Stmt q(db_, sql::kInTrash);
  q.Bind(1, it.id);
  return q.Step() && q.Int(0) != 0;
}

// An unknown workspace gives 0, which is no item's id, so comparing it with a real item fails as
// it should. used and quota also return 0 in that case.
int64_t Service::trashId(int64_t ws) {
  Stmt q(db_, "SELECT trash_id FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  return q.Step() ? q.Int(0) : 0;
}

int64_t Service::used(int64_t ws) {
  Stmt q(db_, sql::kUsed);
  q.Bind(1, ws);
  return q.Step() ? q.Int(0) : 0;
}

int64_t Service::quota(int64_t ws) {
  Stmt q(db_, "SELECT quota FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  return q.Step() ? q.Int(0) : 0;
}

// Joins the workspace's random epoch and its change counter: epoch "9f3c01ab" at version 7 gives
// "9f3c01ab-7". An unchanged value means an unchanged tree just as far as writers call bump. A
// missing workspace gives an empty string.
std::string Service::fingerprint(int64_t ws) {
  Stmt q(db_, "SELECT epoch, version FROM workspaces WHERE id=?");
  q.Bind(1, ws);
  if (!q.Step()) return "";
  return q.Text(0) + "-" + std::to_string(q.Int(1));
}

// insertItem and purge do not call this themselves, so code that changes the tree through them has
// to, or the fingerprint stays the same.
void Service::bump(int64_t ws) {
  Stmt q(db_, "UPDATE workspaces SET version=version+1 WHERE id=?");
  (void)q.Bind(1, ws).Run();
}

// Returns the name itself when no sibling has its key, else the first free numbered form: with
// "a.txt" and "a (2).txt" taken, the result is "a (3).txt". It stays free only while the caller
// keeps holding mu_.
std::string Service::freeName(int64_t ws, int64_t parent, const std::string& name, int64_t except) {
  if (!childByKey(ws, parent, NameKey(name), except)) return name;
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  // The last dot splits off the extension, so "x.tar.gz" becomes "x.tar (2).gz". A dot in first
  // place does not count: ".env" becomes ".env (2)", not " (2).env".
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Needs no upper limit, because a folder holds finitely many names and each round tries a new
  // one.
  for (int n = 2;; n++) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!childByKey(ws, parent, NameKey(candidate), except)) return candidate;
  }
}

// Ignores it.id, derives fold from the name and returns the id the database assigned, or 0 when
// the insert failed.
int64_t Service::insertItem(const Item& it) {
  Stmt q(db_,
         "INSERT INTO items(ws, parent, type, name, fold, size, mtime_ms, sha, created, trashed_at,"
         " in_trash) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  q.Bind(1, it.ws).Bind(2, it.parent).Bind(3, std::string(1, it.type)).Bind(4, it.name);
  q.Bind(5, NameKey(it.name)).Bind(6, it.size).Bind(7, it.mtime_ms).Bind(8, it.sha);
  // in_trash starts at 0 wherever the parent lies; an item placed below the trash is marked
  // afterwards, by markIfTrashed.
  q.Bind(9, it.created).Bind(10, it.trashed_at).Bind(11, 0);
  if (!q.Run().ok()) return 0;
  return db_.LastInsertId();
}

// Deletes an item with everything below it, then the content no longer needed. The hashes are read
// first, since they are gone once the rows are.
void Service::purge(int64_t id) {
  std::vector<std::string> shas;
  {
    // The walk starts at id itself and adds children level by level. DISTINCT makes several copies
    // of the same content cost one check later on.
    Stmt q(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) SELECT DISTINCT sha FROM items WHERE id IN sub AND type='f'");
    q.Bind(1, id);
    while (q.Step()) shas.push_back(q.Text(0));
  }
  // Each file row deleted here fires items_used_delete, so the workspace's used sum drops without
  // further work.
  Stmt del(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) DELETE FROM items WHERE id IN sub");
  (void)del.Bind(1, id).Run();
  for (const std::string& sha : shas) {
    // Asked after the delete, or the removed rows would still count as users. If two files share a
    // hash and one is purged, the other's row keeps the blob on disk.
    Stmt q(db_, sql::kContentInUse);
    q.Bind(1, sha);
    // A file row with an empty hash has no blob, and blobPath would then name the blobs folder
    // itself.
    if (!q.Step() && !sha.empty()) {
      std::error_code ec;
      fs::remove(blobPath(sha), ec);
    }
  }
}

// The first two hex digits pick a subfolder, so "ab12..." lies at blobs/ab/ab12... and the blobs
// spread over at most 256 folders.
std::string Service::blobPath(const std::string& sha) const {
  return (fs::path(data_dir_) / "blobs" / sha.substr(0, 2) / sha).string();
}

// The name is the content's hash, so equal content is stored once. Works without mu_: each writer
// has its own random temporary name, and two that store the same content rename identical bytes to
// the same path.
Result<std::string> Service::putBlob(const std::string& content) {
  std::string sha = Sha256Hex(content);
  std::string path = blobPath(sha);
  std::error_code ec;
  if (fs::exists(path, ec)) return sha;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = (fs::path(data_dir_) / "tmp" / ("blob-" + randomToken(12))).string();
  {
    // The inner block closes the stream, which writes out what is still buffered, before the file
    // is renamed.
    std::ofstream f(tmp, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) return Error::New("could not write " + tmp);
  }
  // Content appears under its final name by a rename, not by writing there, so the exists check
  // above does not mistake a half-written file for a stored one.
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("could not store content: " + ec.message());
  return sha;
}

std::optional<Reply> Service::parentFolder(int64_t ws, const std::string& text, int64_t* out) {
  *out = 0;
  // An empty text is valid and means the top level: *out stays 0, the parent value that top-level
  // items carry.
  if (TrimSpace(text).empty()) return std::nullopt;
  auto id = ParseId(text);
  if (!id) return Reply::Fail(404, "not_found", "the folder does not exist");
  auto it = item(*id);
  // A folder in another workspace gets the same answer as a missing one, so the reply does not
  // reveal that the id exists.
  if (!it || it->ws != ws) return Reply::Fail(404, "not_found", "the folder does not exist");
  if (it->type != 'd') return Reply::Fail(400, "not_a_folder", "the parent is not a folder");
  if (it->id == trashId(ws) || inTrash(*it)) {
    return Reply::Fail(400, "in_trash", "items cannot be placed in the trash this way");
  }
  *out = it->id;
  return std::nullopt;
}

// The encoding is checked first, so CheckName sees valid text only. Whichever of its rules fails,
// the code is "invalid_name" and the reason tells them apart.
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
  // The workspace and its trash folder need each other's ids, so the row goes in with trash_id 0
  // and is updated once the folder exists. The epoch is 4 random bytes, 8 hex digits; the version
  // starts at 1. Returns 0 if the first insert fails.
  Stmt ins(db_,
           "INSERT INTO workspaces(name, type, quota, trash_id, epoch, version, created) "
           "VALUES(?,?,?,0,?,1,?)");
  ins.Bind(1, name).Bind(2, type).Bind(3, q).Bind(4, HexEncode(*RandomString(4)));
  ins.Bind(5, nowSec());
  if (!ins.Run().ok()) return 0;
  int64_t ws = db_.LastInsertId();
  // The trash is an ordinary folder row with parent 0; what makes it the trash is that
  // workspaces.trash_id points to it.
  Item trash;
  trash.ws = ws;
  trash.type = 'd';
  trash.name = kTrashName;
  trash.mtime_ms = nowMs();
  trash.created = nowSec();
  int64_t tid = insertItem(trash);
  Stmt up(db_, "UPDATE workspaces SET trash_id=? WHERE id=?");
  (void)up.Bind(1, tid).Bind(2, ws).Run();
  return ws;
}

// Each step needs the id from the one before: user, workspace, membership, current workspace. An
// email already in use breaks the UNIQUE rule on the first insert and gives 0 before anything else
// is written.
int64_t Service::createUser(const std::string& email, const std::string& name, int64_t q,
                            const std::string& ws_name) {
  Stmt ins(db_, "INSERT INTO users(email, name, current_ws, created) VALUES(?,?,0,?)");
  ins.Bind(1, email).Bind(2, name).Bind(3, nowSec());
  if (!ins.Run().ok()) return 0;
  int64_t user = db_.LastInsertId();
  int64_t ws = createWorkspace(ws_name.empty() ? name + "'s files" : ws_name, "personal", q);
  // Without this row Authenticate would not accept the workspace, even though current_ws names it.
  Stmt mem(db_, "INSERT INTO members(ws, user, role) VALUES(?,?,'owner')");
  (void)mem.Bind(1, ws).Bind(2, user).Run();
  Stmt cur(db_, "UPDATE users SET current_ws=? WHERE id=?");
  (void)cur.Bind(1, ws).Bind(2, user).Run();
  return user;
}

std::string Service::newPairingCode(int64_t user, int64_t ttl) {
  for (;;) {
    auto bytes = RandomString(8);
    if (!bytes.ok()) std::abort();
    std::string code;
    // 256 is a multiple of 32, so each letter is equally likely; byte 200 picks index 8. The cast
    // keeps bytes above 127 from becoming negative indexes.
    for (char b : *bytes) code += kPairingAlphabet[static_cast<unsigned char>(b) % 32];
    Stmt ins(db_, "INSERT INTO pairing(code, user, expires, used) VALUES(?,?,?,0)");
    ins.Bind(1, code).Bind(2, user).Bind(3, nowSec() + ttl);
    // A code that already exists fails on the primary key, and the loop draws another.
    if (ins.Run().ok()) return code;
  }
}

// The table gets the token's hash, not the token, so the returned value is the one chance to hand
// it out. device may be null when the caller has no use for the id.
std::string Service::newDeviceToken(int64_t user, const std::string& name,
                                    const std::string& platform, int64_t* device) {
  std::string token = std::string(kTokenPrefix) + randomToken(32);
  Stmt ins(db_,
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
  MutexLock l(mu_);
  Stmt q(db_, "SELECT id, user FROM devices WHERE token_hash=? AND revoked=0");
  q.Bind(1, hashToken(token));
  // Unknown and signed-out tokens get the same answer; TokenWasRevoked is there to tell them
  // apart.
  if (!q.Step()) return Reply::Fail(401, "invalid_token", "this sign-in is no longer valid");
  out->device = q.Int(0);
  out->user = q.Int(1);
  std::string wsh(TrimSpace(ws_header));
  int64_t ws = 0;
  // A workspace named in the header takes precedence over the user's stored one, and malformed
  // text is refused rather than ignored.
  if (!wsh.empty()) {
    auto id = ParseId(wsh);
    if (!id) return Reply::Fail(403, "forbidden", "this workspace is not available to you");
    ws = *id;
  } else {
    Stmt u(db_, "SELECT current_ws FROM users WHERE id=?");
    u.Bind(1, out->user);
    if (u.Step()) ws = u.Int(0);
  }
  if (ws != 0) {
    Stmt m(db_, "SELECT 1 FROM members WHERE ws=? AND user=?");
    m.Bind(1, ws).Bind(2, out->user);
    if (!m.Step()) {
      // A workspace the caller asked for and may not use is an error. A stored one the user is no
      // longer a member of just becomes 0, so sign-in still works without a workspace.
      if (!wsh.empty()) {
        return Reply::Fail(403, "forbidden", "this workspace is not available to you");
      }
      ws = 0;
    }
  }
  out->ws = ws;
  return std::nullopt;
}

// False for a token that was never issued as well as for one still in use.
bool Service::TokenWasRevoked(const std::string& token) {
  MutexLock l(mu_);
  Stmt q(db_, "SELECT 1 FROM devices WHERE token_hash=? AND revoked=1");
  q.Bind(1, hashToken(token));
  return q.Step();
}

// ---------------------------------------------------------------------------
// Account and configuration actions

Reply Service::AppConfig() {
  MutexLock l(mu_);
  Json j;
  j["api_version"] = 1;
  char buf[32];
  std::time_t t = nowSec();
  std::tm tm{};
  // gmtime_r fills the local tm, not a shared buffer, and gives UTC, as the "Z" states. The text
  // is 20 characters long, so it fits in buf.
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
  // All three size classes get the same configured chunk size, so a client reading any of them
  // splits files alike.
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
  MutexLock l(mu_);
  Json j;
  Stmt u(db_, "SELECT email, name FROM users WHERE id=?");
  u.Bind(1, c.user);
  // Reached when the device row outlives its user; the client gets the same answer as for a bad
  // token.
  if (!u.Step()) return Reply::Fail(401, "invalid_token", "this sign-in is no longer valid");
  j["user"] = {{"id", idJson(c.user)}, {"email", u.Text(0)}, {"name", u.Text(1)}};
  Stmt d(db_, "SELECT name, platform FROM devices WHERE id=?");
  d.Bind(1, c.device);
  if (d.Step()) {
    j["device"] = {{"id", idJson(c.device)}, {"name", d.Text(0)}, {"platform", d.Text(1)}};
  }
  // No workspace is sent as an empty string, not as id 0.
  j["current_workspace_id"] = c.ws == 0 ? Json("") : idJson(c.ws);
  Json list = Json::array();
  Stmt w(db_,
         "SELECT w.id, w.name, w.type, m.role, w.quota FROM members m JOIN workspaces w ON "
         "w.id=m.ws WHERE m.user=? ORDER BY w.id");
  w.Bind(1, c.user);
  // The memberships are read to the end before used() runs its own query for each. wsid carries
  // the plain integer id over to that second pass and is erased before the row goes out.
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

// Signs out this device alone. Its row is kept and marked, not deleted, because TokenWasRevoked
// looks for it.
Reply Service::Logout(const Caller& c) {
  MutexLock l(mu_);
  Stmt q(db_, "UPDATE devices SET revoked=1 WHERE id=?");
  (void)q.Bind(1, c.device).Run();
  return Reply::Ok();
}

Reply Service::StorageInfo(const Caller& c) {
  MutexLock l(mu_);
  // Authenticate can succeed with no workspace, so an action that needs one has to check for 0
  // itself.
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  Stmt w(db_, "SELECT name, quota FROM workspaces WHERE id=?");
  w.Bind(1, c.ws);
  if (!w.Step()) return Reply::Fail(403, "forbidden", "no workspace is selected");
  // Read once, so the two places that report it agree; "limit" and "quota" likewise come from the
  // same column.
  int64_t u = used(c.ws);
  Json j;
  j["workspace"] = {{"id", idJson(c.ws)}, {"name", w.Text(0)}, {"used", u}, {"limit", w.Int(1)}};
  j["used"] = u;
  j["quota"] = w.Int(1);
  return Reply::Ok(std::move(j));
}

}  // namespace pellix::localserver
