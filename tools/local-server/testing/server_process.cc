/*
 * Gives tests a server to work against and turns their requests into JSON POSTs under /admin/.
 * Start() either attaches to the server named by the environment or lets spawn() start one; both
 * ways set url_ and admin_token_, which Admin() needs for its requests. The helpers build a body,
 * pass it through Admin() and pick fields out of the answer with str(). Admin() folds a lost
 * connection, a reply that is not JSON and a refusal into one Error, so the helpers just hand
 * errors on. Restart() relies on the args_ and port_ that an earlier spawn() recorded.
 */
#include "server_process.h"

#include <httplib.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/text.h"

namespace pellix::localserver::testing {

namespace {

// An unset variable and one holding just spaces both come back as "", so callers test for empty
// alone.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// Reads a field leniently: the integer 42 becomes "42", while a missing key or another type gives
// "". Unlike value(), it does not throw on a type mismatch.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

}  // namespace

// Exact match over the list, first hit wins. The pointer leads into items, so it is valid only
// while this tree lives and items is not changed.
const AdminItem* AdminTree::Find(std::string_view path) const {
  for (const AdminItem& it : items) {
    if (it.path == path) return &it;
  }
  return nullptr;
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const StartOptions& o) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<ServerProcess> sp(new ServerProcess());
  std::string url = envOr("PELLIX_TEST_SERVER_URL");
  if (!url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    sp->url_ = url;
    sp->admin_token_ = envOr("PELLIX_TEST_SERVER_ADMIN_TOKEN");
    // With this set, Restart() refuses and stop() leaves the data alone, since this object does
    // not own the server.
    sp->attached_ = true;
    if (sp->admin_token_.empty()) {
      return Error::New("PELLIX_TEST_SERVER_URL is set but PELLIX_TEST_SERVER_ADMIN_TOKEN is not");
    }
    // Tries the address and the token together, so a wrong setting fails here and not in the
    // middle of a test.
    auto info = sp->Admin("info");
    if (!info.ok()) return Error::Wrap(info.error(), "the test server at " + url + " does not answer");
    if (o.demo) {
      // A failure here is not an error: pairing_code_ just stays empty and the attach succeeds.
      auto code = sp->Admin("pairing_code", {{"email", "demo@pellix.example"}});
      if (code.ok()) sp->pairing_code_ = str(*code, "code");
    }
    return sp;
  }
  std::vector<std::string> args = o.args;
  // Added before spawn() records the arguments, so a restarted server gets --demo as well.
  if (o.demo) args.push_back("--demo");
  PELLIX_RETURN_IF_ERROR(sp->spawn(args));
  return sp;
}

ServerProcess::~ServerProcess() {
  // Must be set before stop(), which deletes the data folder only when it sees this flag.
  destroying_ = true;
  stop();
}

Error ServerProcess::Restart() {
  if (attached_) return Error::New("an attached server cannot be restarted");
  // The old server has to end first, because the new one takes over its port and data folder.
  stop();
  // Works on a copy, so args_ does not gain another --port with every restart.
  std::vector<std::string> args = args_;
  args.push_back("--port=" + std::to_string(port_));
  return spawn(args);
}

Result<Json> ServerProcess::Admin(const std::string& op, const Json& body) {
  // A client per call means that concurrent callers share no connection.
  httplib::Client cli(url_);
  cli.set_connection_timeout(10);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(60);
  httplib::Headers h = {{"X-Admin-Token", admin_token_}};
  // The replace handler swaps bytes that are not valid UTF-8 for U+FFFD; the default handler would
  // throw on such a name or path.
  auto res = cli.Post(("/admin/" + op).c_str(), h,
                      body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json");
  if (!res) {
    return Error::New(StrFormat("admin %s: no answer (%s)", op.c_str(),
                                httplib::to_string(res.error()).c_str()));
  }
  Json j = Json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::New(StrFormat("admin %s: http %d, not JSON", op.c_str(), res->status));
  }
  // Both must hold: a 200 whose success is false or absent is also an error, reported with the
  // server's message.
  if (res->status != 200 || !j.value("success", false)) {
    return Error::New(StrFormat("admin %s: http %d: %s", op.c_str(), res->status,
                                str(j, "message").c_str()));
  }
  return j;
}

Error ServerProcess::Reset() { return Admin("reset").error(); }

Result<Account> ServerProcess::CreateUser(const std::string& email, int64_t quota,
                                          bool with_token) {
  Json body = {{"token", with_token}};
  if (!email.empty()) body["email"] = email;
  // A quota of 0 is sent, while -1 is left out so that the server applies its default.
  if (quota >= 0) body["quota"] = quota;
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("create_user", body));
  Account a;
  a.email = str(j, "email");
  a.user_id = str(j, "user_id");
  a.workspace_id = str(j, "workspace_id");
  a.trash_id = str(j, "trash_id");
  a.pairing_code = str(j, "pairing_code");
  a.token = str(j, "token");
  return a;
}

Result<std::string> ServerProcess::PairingCode(const std::string& user_id) {
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("pairing_code", {{"user_id", user_id}}));
  return str(j, "code");
}

Result<std::string> ServerProcess::Token(const std::string& user_id) {
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("token", {{"user_id", user_id}}));
  return str(j, "token");
}

Result<std::string> ServerProcess::PutFile(const std::string& workspace_id,
                                           const std::string& path, std::string_view content,
                                           int64_t mtime_ms) {
  // JSON strings carry text, so the content goes as Base64 to keep arbitrary bytes intact.
  Json body = {{"workspace_id", workspace_id},
               {"path", path},
               {"content_b64", Base64Std(content)}};
  // Zero or a negative time is left out of the request.
  if (mtime_ms > 0) body["mtime_ms"] = mtime_ms;
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("put", body));
  return str(j, "id");
}

Result<std::string> ServerProcess::MakeFolder(const std::string& workspace_id,
                                              const std::string& path) {
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("mkdir", {{"workspace_id", workspace_id}, {"path", path}}));
  return str(j, "id");
}

Error ServerProcess::RenameItem(const std::string& workspace_id, const std::string& id,
                                const std::string& name) {
  return Admin("rename", {{"workspace_id", workspace_id}, {"id", id}, {"name", name}}).error();
}

Error ServerProcess::MoveItem(const std::string& workspace_id, const std::string& id,
                              const std::string& parent_id) {
  return Admin("move", {{"workspace_id", workspace_id}, {"id", id}, {"parent_id", parent_id}})
      .error();
}

Error ServerProcess::DeleteItem(const std::string& workspace_id, const std::string& id,
                                bool permanent) {
  return Admin("delete", {{"workspace_id", workspace_id}, {"id", id}, {"permanent", permanent}})
      .error();
}

Result<AdminTree> ServerProcess::Tree(const std::string& workspace_id) {
  PELLIX_ASSIGN_OR_RETURN(Json j, Admin("tree", {{"workspace_id", workspace_id}}));
  AdminTree t;
  t.workspace_id = str(j, "workspace_id");
  t.fingerprint = str(j, "fingerprint");
  t.trash_id = str(j, "trash_id");
  t.used = j.value("used", int64_t{0});
  // An answer without items gives an empty tree, not an error.
  for (const Json& i : j.value("items", Json::array())) {
    AdminItem it;
    it.id = str(i, "id");
    it.parent_id = str(i, "parent_id");
    // Only "d" marks a folder; any other or missing type is taken as a file.
    it.is_dir = str(i, "type") == "d";
    it.name = str(i, "name");
    it.path = str(i, "path");
    it.size = i.value("size", int64_t{0});
    it.mtime_ms = i.value("mtime_ms", int64_t{0});
    it.sha256 = str(i, "sha256");
    it.in_trash = i.value("in_trash", false);
    t.items.push_back(std::move(it));
  }
  return t;
}

Error ServerProcess::SetFault(const std::string& rules) {
  return Admin("faults", {{"add", rules}}).error();
}

Error ServerProcess::ClearFaults() { return Admin("faults", {{"clear", true}}).error(); }

Error ServerProcess::SetSettings(const Json& settings) { return Admin("settings", settings).error(); }

Error ServerProcess::SetQuota(const std::string& workspace_id, int64_t quota) {
  // The quota is sent as given, negative values included, unlike in CreateUser().
  return Admin("quota", {{"workspace_id", workspace_id}, {"quota", quota}}).error();
}

}  // namespace pellix::localserver::testing
