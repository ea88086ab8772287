// Client: the interface through which the engine reaches the service. Every
// operation takes a Context first and returns a value or an Error whose
// chain carries a Failure (errors.h), except where an operation says
// otherwise. Implementations are safe for use by many threads at once.
#ifndef PELLIX_API_CLIENT_H_
#define PELLIX_API_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/error.h"

namespace pellix::api {

// Where the access token comes from. Token() may be called from any thread.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token() const = 0;
};

// A token that is just a text.
class StaticToken : public TokenSource {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  Result<std::string> Token() const override { return token_; }

 private:
  std::string token_;
};

// A streamed answer body. Read() returns the bytes read (0 at the end) or
// an error; the Context given when the body was opened still governs it.
// Destroying the body closes it and releases its connection. One reader at
// a time.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct DownloadStream {
  std::unique_ptr<Body> body;
  int64_t total = -1;  // full size of the file, -1 when not told
};

struct DeleteResult {
  std::vector<std::string> deleted;
  std::vector<std::string> missing;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<api::AppConfig> AppConfig(const Context& ctx) = 0;
  virtual std::string BaseURL() const = 0;
  // The new folder's id.
  virtual Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                           const std::string& parent_id) = 0;
  // A signed address fetched with a plain GET, resumed from `offset`.
  virtual Result<DownloadStream> Download(const Context& ctx, const std::string& address,
                                       int64_t offset) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual Error Move(const Context& ctx, const std::vector<std::string>& ids,
                     const std::string& parent_id) = 0;
  virtual Result<UploadResult> PutEmpty(const Context& ctx, const PutEmptyReq& req) = 0;
  virtual Error Rename(const Context& ctx, const std::string& id,
                       const std::string& name) = 0;
  virtual Result<api::Session> Session(const Context& ctx) = 0;
  virtual Result<std::string> SignedURL(const Context& ctx, const std::string& id,
                                        int64_t ttl_seconds) = 0;
  virtual Result<api::StorageInfo> StorageInfo(const Context& ctx) = 0;
  // At most 500 ids per call.
  virtual Result<DeleteResult> SyncDelete(const Context& ctx,
                                          const std::vector<std::string>& ids) = 0;
  // Bytes freed.
  virtual Result<int64_t> SyncTrashFree(const Context& ctx, int64_t bytes) = 0;
  virtual Result<Tree> SyncTree(const Context& ctx, const std::string& known) = 0;
  virtual Error UploadAbort(const Context& ctx, const std::string& key) = 0;
  virtual Error UploadChunk(const Context& ctx, const std::string& key, int64_t index,
                            std::string_view data, const std::string& sha256) = 0;
  virtual Result<UploadResult> UploadComplete(const Context& ctx, const std::string& key,
                                              const std::string& sha256,
                                              int64_t mtime_ms) = 0;
  virtual Result<UploadSession> UploadInit(const Context& ctx,
                                           const UploadInitReq& req) = 0;
};

}  // namespace pellix::api

#endif  // PELLIX_API_CLIENT_H_
