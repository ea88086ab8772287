// The local Pellix Files service: accounts, devices, workspaces, the file
// tree, upload sessions and signed download links, kept in SQLite with file
// content on disk under the data folder.
//
// Every public method is safe to call from many threads at once: metadata
// work runs under one mutex; bulk file content (chunks, assembled uploads,
// downloads) is read and written outside it.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_SERVICE_H_
#define PELLIX_TOOLS_LOCAL_SERVER_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "sqlite/sqlite.h"

namespace pellix::localserver {

// The metadata lives in SQLite, reached through the wrapper the client's
// sync state shares.
using sqlite::Db;
using sqlite::Stmt;
using sqlite::Tx;

using Params = std::multimap<std::string, std::string>;

// One answer of the action protocol: HTTP status and the envelope object.
struct Reply {
  int status = 200;
  Json body = Json::object();
  std::map<std::string, std::string> headers;
  // When set, the answer text as it goes out (large answers are written
  // directly instead of through a JSON object).
  std::string raw;

  static Reply Ok(Json result = Json::object());
  static Reply Fail(int status, std::string code, std::string message);
  Reply& With(const std::string& key, Json value) {
    body[key] = std::move(value);
    return *this;
  }
};

// Settings that can change while the server runs.
struct Settings {
  int64_t chunk_size = 4 << 20;
  int64_t max_file_size = 0;
  std::vector<std::string> blocked_extensions;
  std::string min_desktop_version = "1.0.0";
  std::string latest_version = "1.0.1";
  std::string min_supported = "1.0.0";
  int64_t default_quota = int64_t{10} << 30;
  int64_t session_ttl_seconds = 86400;
  std::string authorize_mode = "approve";  // "approve" or "deny"
  int64_t authorize_user = 0;              // 0: the first user
};

// Who made an action call, after the token and workspace checks.
struct Caller {
  int64_t user = 0;
  int64_t device = 0;
  int64_t ws = 0;
};

// A file's content on disk as a download sees it.
struct Blob {
  std::string path;
  int64_t size = 0;
};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens (or creates) the data folder: "meta.db", "blobs/", "uploads/".
  Error Open(const std::string& data_dir, Settings settings);
  void SetBaseURL(const std::string& base);
  std::string BaseURL() const;
  Settings GetSettings() const;
  void SetSettings(const Settings& s);

  // Checks the device token and the optional X-Workspace-Id value. On
  // failure returns the 401/403 reply.
  std::optional<Reply> Authenticate(const std::string& token, const std::string& ws_header,
                                    Caller* out);
  // True when the token belonged to a device that has signed out already.
  bool TokenWasRevoked(const std::string& token);

  // Actions. `p` is the form (and query) of the call.
  Reply AppConfig();
  Reply Session(const Caller& c);
  Reply Logout(const Caller& c);
  Reply StorageInfo(const Caller& c);
  Reply SyncTree(const Caller& c, const Params& p);
  Reply CreateFolder(const Caller& c, const Params& p);
  Reply Rename(const Caller& c, const Params& p);
  Reply Paste(const Caller& c, const Params& p);
  Reply SyncDelete(const Caller& c, const Params& p);
  Reply SyncTrashFree(const Caller& c, const Params& p);
  Reply UploadInit(const Caller& c, const Params& p);
  Reply UploadChunk(const Caller& c, const Params& p, const std::string& body);
  Reply UploadComplete(const Caller& c, const Params& p);
  Reply UploadAbort(const Caller& c, const Params& p);
  Reply PutEmpty(const Caller& c, const Params& p);
  Reply SignedURL(const Caller& c, const Params& p, bool already_expired);
  Reply MobileToken(const Params& p);

  // Browser sign-in: the answer to GET /mobile/authorize. Returns the
  // redirect address, or a reply with an error page status and text.
  struct AuthorizeResult {
    std::string redirect;  // empty on a page answer
    int status = 200;
    std::string page;
  };
  AuthorizeResult Authorize(const Params& q);

  // Signed downloads: checks a /dl link. On success fills blob.
  enum class LinkCheck { kOk, kBad, kExpired, kGone };
  LinkCheck CheckLink(const std::string& ws, const std::string& id, const std::string& sha,
                      const std::string& exp, const std::string& sig, Blob* blob);

  // Removes the caller's upload session named by "upload_key" as if it had
  // expired (fault injection); a session of another workspace is left alone.
  void DropUploadSession(const Caller& c, const Params& p);

  // Admin view.
  Reply Admin(const std::string& op, const Json& body);

  // Creates the demo account when missing; returns its pairing code.
  Result<std::string> EnsureDemo();

 private:
  struct Item {
    int64_t id = 0, ws = 0, parent = 0;
    char type = 'f';
    std::string name;
    int64_t size = 0, mtime_ms = 0;
    std::string sha;
    int64_t created = 0, trashed_at = 0;
  };
  struct Upload {
    std::string key;
    int64_t ws = 0, user = 0, parent = 0;
    std::string name;
    int64_t size = 0, chunk_size = 0, total = 0, replace_id = 0;
    std::string sha;
    int64_t mtime_ms = 0, updated = 0;
  };

  Error migrate() PELLIX_REQUIRES(mu_);
  std::optional<Item> item(int64_t id) PELLIX_REQUIRES(mu_);
  std::optional<Item> childByKey(int64_t ws, int64_t parent, const std::string& key,
                                 int64_t except) PELLIX_REQUIRES(mu_);
  bool inTrash(const Item& it) PELLIX_REQUIRES(mu_);
  int64_t trashId(int64_t ws) PELLIX_REQUIRES(mu_);
  int64_t used(int64_t ws) PELLIX_REQUIRES(mu_);
  int64_t quota(int64_t ws) PELLIX_REQUIRES(mu_);
  std::string fingerprint(int64_t ws) PELLIX_REQUIRES(mu_);
  void bump(int64_t ws) PELLIX_REQUIRES(mu_);
  std::string freeName(int64_t ws, int64_t parent, const std::string& name, int64_t except)
      PELLIX_REQUIRES(mu_);
  int64_t insertItem(const Item& it) PELLIX_REQUIRES(mu_);
  void purge(int64_t id) PELLIX_REQUIRES(mu_);
  std::optional<Upload> upload(const std::string& key) PELLIX_REQUIRES(mu_);
  std::vector<int64_t> missingChunks(const Upload& u) PELLIX_REQUIRES(mu_);
  void dropUpload(const std::string& key) PELLIX_REQUIRES(mu_);
  void expireUploads() PELLIX_REQUIRES(mu_);
  std::optional<Reply> parentFolder(int64_t ws, const std::string& text, int64_t* out)
      PELLIX_REQUIRES(mu_);
  // The file a "replace_id" names, which must be a file of the caller's
  // workspace outside the trash; none when the form names none.
  std::optional<Reply> replaceTarget(const Caller& c, const Params& p, int64_t* id, int64_t* size)
      PELLIX_REQUIRES(mu_);
  std::optional<Reply> checkName(const std::string& name, int64_t size, bool is_dir)
      PELLIX_REQUIRES(mu_);
  Reply storeFile(const Caller& c, int64_t parent, const std::string& name, int64_t size,
                  const std::string& sha, int64_t mtime_ms, int64_t replace_id)
      PELLIX_REQUIRES(mu_);
  int64_t createUser(const std::string& email, const std::string& name, int64_t quota,
                     const std::string& ws_name) PELLIX_REQUIRES(mu_);
  int64_t createWorkspace(const std::string& name, const std::string& type, int64_t quota)
      PELLIX_REQUIRES(mu_);
  std::string newPairingCode(int64_t user, int64_t ttl) PELLIX_REQUIRES(mu_);
  std::string newDeviceToken(int64_t user, const std::string& name, const std::string& platform,
                             int64_t* device) PELLIX_REQUIRES(mu_);
  std::string sign(const std::string& text) const;
  std::string blobPath(const std::string& sha) const;
  // Writes content into the content store; returns its hash.
  Result<std::string> putBlob(const std::string& content);
  Json adminTree(int64_t ws) PELLIX_REQUIRES(mu_);
  // Marks an item (and what it holds) as trashed when it lies below the trash.
  void markIfTrashed(int64_t ws, int64_t id) PELLIX_REQUIRES(mu_);
  std::optional<int64_t> resolvePath(int64_t ws, const std::string& path) PELLIX_REQUIRES(mu_);
  Result<int64_t> ensureFolders(int64_t ws, const std::string& path) PELLIX_REQUIRES(mu_);
  std::optional<Reply> adminTarget(const Json& body, int64_t ws, int64_t* id)
      PELLIX_REQUIRES(mu_);
  int64_t wsFor(const Json& body) PELLIX_REQUIRES(mu_);

  mutable Mutex mu_;
  Db db_ PELLIX_GUARDED_BY(mu_);
  Settings settings_ PELLIX_GUARDED_BY(mu_);
  std::string base_url_ PELLIX_GUARDED_BY(mu_);
  std::set<std::string> completing_ PELLIX_GUARDED_BY(mu_);
  // The whole-file hash over chunks 0..next-1 of an open session, advanced
  // as chunks arrive, so completing a large upload needs no second pass.
  // Any chunk sent twice makes it invalid (completion then hashes afresh).
  struct RunningHash {
    explicit RunningHash(int64_t total)
        : have(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(total))) {}
    Mutex mu;
    Sha256 h PELLIX_GUARDED_BY(mu);
    int64_t next PELLIX_GUARDED_BY(mu) = 0;
    std::atomic<bool> valid{true};
    std::unique_ptr<std::atomic<bool>[]> have;  // chunks stored so far
  };
  void advanceHash(RunningHash& run, const std::string& file, int64_t index,
                   const std::string& body, const Upload& u);
  // The one file an upload session's chunks are written into, each at its
  // offset; completion renames it into the content store.
  std::string uploadFile(const std::string& key) const;
  static bool writeAt(const std::string& file, int64_t offset, std::string_view data);
  // Adds bytes [from, to) of a file to h.
  static bool hashRange(const std::string& file, int64_t from, int64_t to, Sha256& h);
  // Chunk writes in flight per session; completion waits for them.
  std::map<std::string, int> writing_ PELLIX_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<RunningHash>> running_ PELLIX_GUARDED_BY(mu_);
  std::string data_dir_;
  std::string link_key_;  // set once in Open, read-only after
};

// HMAC-SHA256 of msg under key, as raw bytes.
std::string HmacSha256(const std::string& key, const std::string& msg);

// Parses a whole decimal id ("42"); nullopt for anything else.
std::optional<int64_t> ParseId(const std::string& s);

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_SERVICE_H_
