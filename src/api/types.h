// The records the server's actions answer with, and the requests the
// executor hands to the upload actions. Plain values; copy them freely
// between threads.
#ifndef PELLIX_API_TYPES_H_
#define PELLIX_API_TYPES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::api {

// One byte: 0 file, 1 folder (the value is stored by the engine).
enum class ItemType : uint8_t { kFile = 0, kFolder = 1 };
// "file" or "folder".
std::string_view ToString(ItemType t);
inline bool IsDir(ItemType t) { return t == ItemType::kFolder; }

// One file or folder of the workspace, as sync_tree lists it.
struct Item {
  std::string id;         // never empty
  std::string parent_id;  // empty for top-level items
  ItemType type = ItemType::kFile;
  std::string name;       // as the server sent it
  int64_t size = 0;       // bytes
  int64_t mtime_ms = 0;   // milliseconds since 1970-01-01 UTC
  std::string sha256;     // 64 lower-case hex digits, or empty
  int64_t created = 0;    // passed on as the server sends it

  bool IsDir() const { return type == ItemType::kFolder; }
  bool operator==(const Item&) const = default;
};

// The answer of sync_tree: the whole tree of one workspace.
struct Tree {
  std::string workspace_id;
  std::string fingerprint;  // opaque version tag of the whole tree
  bool unchanged = false;   // the tree still matches the known fingerprint
  int64_t server_time = 0;  // Unix seconds, 0 when unknown
  std::string trash_id;     // id of the workspace's trash folder
  std::vector<Item> items;
};

struct ChunkSizes {
  int64_t default_size = 0;  // "default"
  int64_t large = 0;
  int64_t huge = 0;
};

// The answer of app_config, decoded with strict types.
struct AppConfig {
  int64_t api_version = 0;
  std::string server_time;
  std::string domain;
  struct {
    std::string desktop, android, ios;
  } min_versions;
  struct {
    std::string authorize_url, token_endpoint, token_action;
    std::vector<std::string> redirect_uris;
  } auth;
  struct {
    ChunkSizes chunk_sizes;
    int64_t max_file_size = 0;
    std::vector<std::string> blocked_extensions;
  } upload;
  std::map<std::string, std::string> links;
};

struct SessionUser {
  std::string id, email, name;
};
struct SessionDevice {
  std::string id, name, platform;
};
struct Workspace {
  std::string id, name, type, role;
  int64_t used = 0, limit = 0;  // bytes
  bool current = false;
};

// The answer of mobile_session.
struct Session {
  SessionUser user;
  SessionDevice device;
  std::string current_workspace_id;
  std::vector<Workspace> workspaces;  // in the server's order
};

// The answer of storage_info.
struct StorageInfo {
  std::string workspace_id;
  std::string name;
  int64_t used = 0;
  int64_t quota = 0;  // 0 or less: unknown
  // -1 when the quota is unknown, else quota - used, never below 0.
  int64_t Free() const;
};

// What the executor passes to UploadInit.
struct UploadInitReq {
  std::string name;
  int64_t size = 0;
  std::string parent_id;   // empty for the top level
  bool sync = false;       // the upload comes from folder sync
  int64_t mtime_ms = 0;    // 0 or less: not sent
  std::string sha256;      // of the whole file; may be empty
  std::string replace_id;  // the server file this replaces; empty for new
};

// The answer of upload_init, checked against the file size.
struct UploadSession {
  std::string key;
  std::string parent_id;
  int64_t chunk_size = 0;
  int64_t total_chunks = 0;
  std::vector<int64_t> missing_chunks;
  bool resumed = false;
};

// The answer of upload_complete and sync_put_empty.
struct UploadResult {
  std::string file_id;
  std::string parent_id;
  std::string name;  // the name the server gave the file (cleaned)
  bool replaced = false;
};

struct PutEmptyReq {
  std::string name;
  std::string parent_id;
  int64_t mtime_ms = 0;
  std::string replace_id;
};

// What both sign-in flows return.
struct SignInResult {
  std::string access_token;
  std::string device_name;
  std::string user_email;
  std::string user_name;
  std::string workspace_id;  // never empty in a returned result
};

}  // namespace pellix::api

#endif  // PELLIX_API_TYPES_H_
