// Test support: a pellix-local-server for one test program.
//
// ServerProcess::Start() runs the built pellix-local-server on a free
// loopback port with a fresh temporary data folder and reads its address and
// admin token from its first output lines. When the environment names a
// server that already runs (PELLIX_TEST_SERVER_URL, with its admin token in
// PELLIX_TEST_SERVER_ADMIN_TOKEN), Start() attaches to that one instead and
// starts nothing; that is the only mode on Windows, where test programs run
// under Wine against a server built for Linux.
//
// A shared server is shared: prefer CreateUser() per test (accounts are the
// unit of isolation) over Reset(), which clears the server for everyone.
//
// The admin helpers talk HTTP to the server's admin interface. A
// ServerProcess may be used from several threads at once.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_TESTING_SERVER_PROCESS_H_
#define PELLIX_TOOLS_LOCAL_SERVER_TESTING_SERVER_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/child.h"
#include "base/error.h"
#include "base/json.h"

namespace pellix::localserver::testing {

struct StartOptions {
  // Extra command-line options for a started server, such as
  // "--chunk-size=65536" or "--fault=sync_tree:500*2". Ignored when attached.
  std::vector<std::string> args;
  // Start with --demo (the demo account and its pairing code).
  bool demo = false;
};

// One account made through the admin interface.
struct Account {
  std::string email;
  std::string user_id;
  std::string workspace_id;
  std::string trash_id;
  std::string pairing_code;  // single use
  std::string token;         // a device token ("pfx_..."), when asked for
};

// A file or folder as the admin tree lists it.
struct AdminItem {
  std::string id;
  std::string parent_id;
  bool is_dir = false;
  std::string name;
  std::string path;  // below the workspace, "/"-joined; trash items start "Deleted files/"
  int64_t size = 0;
  int64_t mtime_ms = 0;
  std::string sha256;
  bool in_trash = false;
};

struct AdminTree {
  std::string workspace_id;
  std::string fingerprint;
  std::string trash_id;
  int64_t used = 0;
  std::vector<AdminItem> items;
  // The item at this path, or nullptr.
  const AdminItem* Find(std::string_view path) const;
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(const StartOptions& o = {});
  // Stops a started server and removes its data folder.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:PORT", no trailing "/".
  const std::string& url() const { return url_; }
  const std::string& admin_token() const { return admin_token_; }
  // The demo account's pairing code (StartOptions::demo), else empty.
  const std::string& pairing_code() const { return pairing_code_; }
  // The data folder of a started server; empty when attached.
  const std::string& data_dir() const { return data_dir_; }
  bool attached() const { return attached_; }

  // Stops the started server and starts it again on the same port and data
  // folder (state must survive). Fails when attached.
  Error Restart();

  // --- admin helpers ---------------------------------------------------
  // POST /admin/<op> with a JSON body; the answer object on success.
  Result<Json> Admin(const std::string& op, const Json& body = Json::object());
  // Clears every account, item, session and fault.
  Error Reset();
  // A new user with a workspace of its own (quota < 0: the server's default;
  // 0: none), a pairing code, and a device token when with_token is set.
  Result<Account> CreateUser(const std::string& email = "", int64_t quota = -1,
                             bool with_token = false);
  Result<std::string> PairingCode(const std::string& user_id);
  Result<std::string> Token(const std::string& user_id);
  // Puts a file at a path as another device would (parents are created, an
  // existing file keeps its id); returns the file's id.
  Result<std::string> PutFile(const std::string& workspace_id, const std::string& path,
                              std::string_view content, int64_t mtime_ms = 0);
  Result<std::string> MakeFolder(const std::string& workspace_id, const std::string& path);
  Error RenameItem(const std::string& workspace_id, const std::string& id, const std::string& name);
  // parent_id empty: the top level.
  Error MoveItem(const std::string& workspace_id, const std::string& id,
                 const std::string& parent_id);
  // Into the trash, or for good.
  Error DeleteItem(const std::string& workspace_id, const std::string& id, bool permanent = false);
  Result<AdminTree> Tree(const std::string& workspace_id);
  // Adds fault rules ("ACTION:KIND[=VALUE][*COUNT|%P]", ";"-separated).
  Error SetFault(const std::string& rules);
  Error ClearFaults();
  // Changes settings while the server runs: chunk_size, max_file_size,
  // blocked_extensions, min_desktop_version, latest_version, min_supported,
  // default_quota, session_ttl, authorize_mode ("approve"/"deny").
  Error SetSettings(const Json& settings);
  Error SetQuota(const std::string& workspace_id, int64_t quota);

 private:
  ServerProcess() = default;
  Error spawn(const std::vector<std::string>& args);
  void stop();

  std::string url_;
  std::string admin_token_;
  std::string pairing_code_;
  std::string data_dir_;
  bool attached_ = false;
  bool remove_data_ = false;
  std::vector<std::string> args_;
  int port_ = 0;
  std::unique_ptr<testsupport::Child> child_;  // the server this object started
  bool destroying_ = false;
};

}  // namespace pellix::localserver::testing

#endif  // PELLIX_TOOLS_LOCAL_SERVER_TESTING_SERVER_PROCESS_H_
