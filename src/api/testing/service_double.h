// An in-process model of the Pellix Files service for tests: one workspace
// with items, a trash folder, upload sessions and content-addressed
// download links, reached through DoubleClient, an api::Client that answers
// the way the real service does where a client depends on it (folded unique
// names, idempotent folder creation, moves that skip items already in
// place, free names for new uploads, the failure kinds of every action).
// The contract suite (service_contract.h) holds it to the local server.
//
// ServiceDouble is a plain record: its members are public so that a test
// can act on the workspace as another device would. Whoever reads or
// changes them holds `mu`; DoubleClient takes it for every call, so one
// double may serve many clients on many threads.
#ifndef PELLIX_API_TESTING_SERVICE_DOUBLE_H_
#define PELLIX_API_TESTING_SERVICE_DOUBLE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"

namespace pellix::api::testing {

class ServiceDouble {
 public:
  // The trash folder's id; the top level is 0.
  static constexpr int64_t kTrash = 1;

  struct Options {
    // Upload chunk size: small, so that a few bytes make several chunks.
    int64_t chunk_size = 8;
    // The upload rules app_config announces and the name checks keep.
    std::vector<std::string> blocked_extensions = {"exe"};
    int64_t max_file_size = int64_t{1} << 40;
  };

  struct Item {
    int64_t id = 0, parent = 0;
    bool dir = false;
    std::string name, content;
    int64_t mtime_ms = 0;
  };
  struct Upload {
    int64_t parent = 0, replace = 0, size = 0, mtime_ms = 0;
    std::string name;
    std::map<int64_t, std::string> chunks;
    bool read = false;  // a tree was read since the session opened
    std::string sha256;  // of the whole file, when the client told it
    int64_t touched = 0;  // the last init that opened or resumed it
  };

  ServiceDouble() : ServiceDouble(Options{}) {}
  explicit ServiceDouble(Options o);
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // The helpers below expect `mu` held.

  // The folder at a path, names matched folded (0, the top level, for an
  // empty path); missing folders are made when `make` is set. -1 when a
  // file is in the way or a folder is missing.
  int64_t folderAt(const std::string& path, bool make);

  // Files at or below id.
  int filesIn(int64_t id);
  bool inTrash(int64_t id);
  // The child of parent whose name folds like name, other than except.
  const Item* child(int64_t parent, const std::string& name, int64_t except = 0);
  // True for the top level and for live folders.
  bool folderOk(int64_t parent);
  // Why nothing may be placed in parent (as the service answers it), or ok
  // for the top level and live folders.
  Error checkParent(int64_t parent, const std::string& action);
  // Why the service refuses this name, or ok.
  Error checkName(const std::string& name, int64_t size, bool is_dir, const std::string& action);
  // name, or the first of "stem (2).ext", "stem (3).ext", ... free in parent.
  std::string freeName(int64_t parent, const std::string& name);
  // "/"-joined names from the top level (trash items start with the trash's).
  std::string path(int64_t id);
  int64_t add(int64_t parent, bool dir, const std::string& name, const std::string& content);
  void trash(int64_t id);
  // Live items (not in the trash), by path.
  std::map<std::string, const Item*> live();

  // --- another device's actions; each takes `mu` itself ---

  // Puts a file at a "/"-joined path as another device would: missing
  // folders are made, an existing file keeps its id and takes the content.
  // mtime_ms 0: now. Returns the file's id; 0 when a file or folder is in
  // the way.
  int64_t PutFile(const std::string& path, const std::string& content, int64_t mtime_ms = 0);
  // Makes the folders of a path; returns the last one's id, 0 when a file
  // is in the way.
  int64_t MakeFolder(const std::string& path);
  // False when the item does not exist or the name is taken.
  bool RenameItem(int64_t id, const std::string& name);
  // Into the trash; false when the item does not exist.
  bool DeleteItem(int64_t id);

  // One item as a test reads it back, the trash's content included.
  struct Entry {
    std::string id, parent_id;
    bool is_dir = false;
    std::string name;
    std::string path;  // "/"-joined; trash items start "Deleted files/"
    int64_t size = 0, mtime_ms = 0;
    std::string sha256;
    bool in_trash = false;
  };
  struct Listing {
    std::vector<Entry> items;
    // The item at this path, or null.
    const Entry* Find(std::string_view path) const;
  };
  Listing List();

  const Options options;
  std::mutex mu;
  std::map<int64_t, Item> items;  // the trash folder included
  int64_t next_id = 2, version = 1;
  std::map<std::string, Upload> uploads;
  int next_key = 1;
  int64_t upload_clock = 0;
  int engine_deleted_files = 0;  // files that clients' deletions took away
};

// The service's answers to one signed-in device of the double's workspace.
// Safe for use by many threads at once; the double outlives it.
class DoubleClient : public Client {
 public:
  explicit DoubleClient(ServiceDouble* svc) : svc_(svc) {}

  Result<api::AppConfig> AppConfig(const Context& ctx) override;
  std::string BaseURL() const override;
  Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                   const std::string& parent_id) override;
  Result<DownloadStream> Download(const Context& ctx, const std::string& address,
                                  int64_t offset) override;
  Error Logout(const Context& ctx) override;
  Error Move(const Context& ctx, const std::vector<std::string>& ids,
             const std::string& parent_id) override;
  Result<UploadResult> PutEmpty(const Context& ctx, const PutEmptyReq& req) override;
  Error Rename(const Context& ctx, const std::string& item_id, const std::string& name) override;
  Result<api::Session> Session(const Context& ctx) override;
  Result<std::string> SignedURL(const Context& ctx, const std::string& item_id,
                                int64_t ttl_seconds) override;
  Result<api::StorageInfo> StorageInfo(const Context& ctx) override;
  Result<DeleteResult> SyncDelete(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<int64_t> SyncTrashFree(const Context& ctx, int64_t bytes) override;
  Result<Tree> SyncTree(const Context& ctx, const std::string& known) override;
  Error UploadAbort(const Context& ctx, const std::string& key) override;
  Error UploadChunk(const Context& ctx, const std::string& key, int64_t index,
                    std::string_view data, const std::string& sha256) override;
  Result<UploadResult> UploadComplete(const Context& ctx, const std::string& key,
                                      const std::string& sha256, int64_t mtime_ms) override;
  Result<UploadSession> UploadInit(const Context& ctx, const UploadInitReq& req) override;

 protected:
  ServiceDouble* service() const { return svc_; }

 private:
  // Why the file a replace names cannot be replaced, or ok (also for none).
  Error checkReplace(int64_t replace, const std::string& action);
  Result<UploadResult> place(int64_t parent, const std::string& name, int64_t replace,
                             const std::string& content, int64_t mtime_ms);

  ServiceDouble* svc_;
};

}  // namespace pellix::api::testing

#endif  // PELLIX_API_TESTING_SERVICE_DOUBLE_H_
