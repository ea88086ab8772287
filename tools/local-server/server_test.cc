/*
 * Runs a real server in a temporary data folder and checks what clients see of it. Most tests go
 * through the fixture, which starts the server, creates one user and hands out clients that speak
 * HTTP; settings, quotas and users are changed by calling the admin function in the same process.
 * Tests about framing and slow clients write bytes to plain sockets instead. Restart tests destroy
 * the server and start another on the same folder, sometimes changing the files or the database in
 * between. The last test checks the fault rule parser alone.
 */
#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "names.h"
#include "service_internal.h"
#include "sqlite/sqlite.h"
#include "test_client.h"
#include "testsupport/temp_dir.h"

namespace pellix::localserver {
namespace {

// Each test gets a fresh folder, a running server and the user ann, whose ids and token are kept
// as strings. server_ is declared after the folder members, so it is destroyed before them.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Start();
    Json u = Admin("create_user", {{"email", "ann@pellix.example"}, {"token", true}});
    token_ = u["token"];
    ws_ = u["workspace_id"];
    trash_ = u["trash_id"];
    user_ = u["user_id"];
    pairing_ = u["pairing_code"];
  }
  void TearDown() override {
    server_.reset();
  }

  // The old server goes first, so its port and data folder are free when the new one starts. The
  // data folder, blocked extensions, chunk size and thread count given in o are overwritten; other
  // options, such as the port, are kept. A test that needs its own thread count builds the Server
  // itself.
  void Start(ServerOptions o = {}) {
    server_.reset();
    o.data_dir = dir_;
    o.settings.blocked_extensions = DefaultBlockedExtensions();
    // The upload tests count on this size: a file of 65536 + 100 bytes takes two chunks, the
    // second of 100 bytes.
    o.settings.chunk_size = 65536;
    o.threads = 16;
    server_ = std::make_unique<Server>(o);
    // A failed ASSERT in a helper leaves only the helper, so the calling test goes on; the failure
    // is still recorded.
    ASSERT_TRUE(server_->Start().ok());
  }

  // Calls the service directly, without HTTP or the admin token, and expects status 200. It is
  // therefore not fit for operations that should fail.
  Json Admin(const std::string& op, const Json& body = Json::object()) {
    Reply r = server_->service().Admin(op, body);
    EXPECT_EQ(r.status, 200) << op << ": " << r.body.dump();
    return r.body;
  }

  // Takes the address of the server running now. After a restart on a free port, older clients
  // point to the old port, so a test must ask for a new one.
  TestClient Client() { return TestClient(server_->url(), token_); }

  // The compact items of the tree, by name.
  std::map<std::string, Json> Items(TestClient& c, bool with_trash = false) {
    // An item is an array. The tests rely on these places: 0 is the id, 1 the parent, 3 the name,
    // 5 the modification time in ms and 6 the SHA-256. Two items with the same name in different
    // folders fall together here, the later one winning.
    Answer a = c.Call("sync_tree", with_trash ? std::map<std::string, std::string>{{"include_trash", "1"}}
                                              : std::map<std::string, std::string>{});
    EXPECT_TRUE(a.ok()) << a.text;
    std::map<std::string, Json> out;
    for (const Json& it : a.body["items"]) out[it[3].get<std::string>()] = it;
    return out;
  }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::unique_ptr<Server> server_;
  std::string token_, ws_, trash_, user_, pairing_;
};

// The S256 challenge is the Base64URL form of the 32 raw digest bytes, not of their hex text.
std::string pkceChallenge(const std::string& verifier) {
  auto d = Sha256Of(verifier);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A raw connection to the server, for what an HTTP client library would
// never send.
int connectRaw(int port) {
  // On success the caller owns the descriptor and must close it; on a failed connect the socket is
  // closed here and -1 is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Only a safety net for a server that never answers.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a send to a closed connection into an error result; without it SIGPIPE
  // would end the whole test program. A partly sent buffer counts as failure, which is enough for
  // the short texts used here.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  // The loop ends at 0, an orderly close, and also at -1, an error or the receive timeout set in
  // connectRaw. In each case the bytes read so far are returned.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends the bytes, says it sends no more, and returns the server's whole
// answer.
std::string exchangeRaw(int port, const std::string& bytes) {
  int fd = connectRaw(port);
  // An empty answer holds no status code, so the caller's comparison fails rather than passing
  // unnoticed.
  if (fd < 0) return "";
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  // Reads only after the write side is shut. The server sees the end of the input, so it doesn't
  // wait for a further request on a kept connection, and the read comes to an end.
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

// The status codes of the answers in a stream of them.
std::vector<std::string> statusesOf(const std::string& stream) {
  std::vector<std::string> out;
  // "HTTP/1.1 " has 9 characters and the code is the 3 after it: "HTTP/1.1 400 Bad Request" gives
  // "400". No body may contain that text, or it would be counted as an answer.
  for (size_t at = stream.find("HTTP/1.1 "); at != std::string::npos;
       at = stream.find("HTTP/1.1 ", at + 1)) {
    out.push_back(stream.substr(at + 9, 3));
  }
  return out;
}

// Whether the server still holds the connection open.
bool stillOpen(int fd) {
  // With a zero timeout, poll returns 0 when neither data nor a close is waiting, so the
  // connection is open. Otherwise a peek tells the two apart: a byte means open, 0 means closed.
  // Peeking leaves the byte in place for a later read.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

TEST_F(ServerTest, PairingCodeIsSingleUse) {
  // No token is set: the pairing code alone must be enough to get one.
  TestClient c(server_->url());
  Answer a = c.Call("mobile_token", {{"grant_type", "pairing"}, {"code", pairing_},
                                     {"device_name", "Laptop"}, {"platform", "windows"}});
  ASSERT_TRUE(a.ok()) << a.text;
  std::string token = a.body["access_token"];
  EXPECT_EQ(token.substr(0, 4), "pfx_");
  EXPECT_EQ(a.body["device"]["name"], "Laptop");
  EXPECT_EQ(a.body["user"]["email"], "ann@pellix.example");
  // The code may hold capital letters and digits only.
  for (char ch : pairing_) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) || std::isdigit(ch));

  Answer again = c.Call("mobile_token", {{"grant_type", "pairing"}, {"code", pairing_}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), "invalid_grant");

  // The same client goes on with the token it was just given, which must carry the device name
  // from the pairing request.
  c.SetToken(token);
  Answer s = c.Call("mobile_session");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(FlexText(s.body["current_workspace_id"]), ws_);
  EXPECT_EQ(s.body["device"]["name"], "Laptop");
  EXPECT_EQ(s.body["workspaces"].size(), 1u);
}

TEST_F(ServerTest, BrowserSignInWithPkce) {
  std::string verifier = Base64URL(*RandomString(32));
  std::string redirect = "http://127.0.0.1:50123/callback";
  TestClient c(server_->url());
  // Asks for a sign-in and returns the raw response. The test runs no listener at the redirect
  // address; what matters is the Location header.
  auto authorize = [&](const std::string& challenge, const std::string& method,
                       const std::string& redir) {
    httplib::Params q = {{"code_challenge", challenge}, {"code_challenge_method", method},
                         {"device_name", "PC"}, {"platform", "windows"},
                         {"redirect_uri", redir}, {"state", "st/1"}};
    return c.raw().Get(("/mobile/authorize?" + httplib::detail::params_to_query_str(q)).c_str());
  };
  auto res = authorize(pkceChallenge(verifier), "S256", redirect);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  std::string loc = res->get_header_value("Location");
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(loc.rfind(redirect + "?code=", 0), 0u) << loc;
  // (The HTTP library decodes Location values as it reads them.)
  EXPECT_NE(loc.find("&state=st/1"), std::string::npos) << loc;
  // "?code=" has 6 characters, so the code starts 6 past the redirect address and runs up to the
  // "&" before state.
  std::string code = loc.substr(redirect.size() + 6, loc.find('&') - redirect.size() - 6);

  struct Case {
    const char* name;
    std::string verifier, redirect;
  } bad[] = {{"wrong verifier", Base64URL(*RandomString(32)), redirect},
             {"wrong redirect", verifier, "http://127.0.0.1:50124/callback"}};
  // Each case fetches a new code, so a refusal is due to the wrong verifier or address and not to
  // a code that was used before. The first code stays unused for the good exchange below.
  for (const Case& k : bad) {
    SCOPED_TRACE(k.name);
    auto r2 = authorize(pkceChallenge(verifier), "S256", redirect);
    std::string l2 = r2->get_header_value("Location");
    std::string code2 = l2.substr(redirect.size() + 6, l2.find('&') - redirect.size() - 6);
    Answer a = c.Call("mobile_token", {{"grant_type", "authorization_code"}, {"code", code2},
                                       {"code_verifier", k.verifier}, {"redirect_uri", k.redirect}});
    EXPECT_EQ(a.code(), "invalid_grant");
  }

  Answer a = c.Call("mobile_token", {{"grant_type", "authorization_code"}, {"code", code},
                                     {"code_verifier", verifier}, {"redirect_uri", redirect},
                                     {"device_name", "PC"}});
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(std::string(a.body["access_token"]).substr(0, 4), "pfx_");
  // The same request that just succeeded must now fail: a code buys one token.
  Answer reuse = c.Call("mobile_token", {{"grant_type", "authorization_code"}, {"code", code},
                                         {"code_verifier", verifier}, {"redirect_uri", redirect}});
  EXPECT_EQ(reuse.code(), "invalid_grant");

  // Addresses that are not loopback callbacks never get a redirect.
  for (const char* r : {"http://localhost:50123/callback", "http://127.0.0.1:80/callback",
                        "https://evil.example/callback"}) {
    // These must be answered with a plain 400, since a redirect would carry the answer to an
    // address that isn't accepted.
    auto p = authorize(pkceChallenge(verifier), "S256", r);
    EXPECT_EQ(p->status, 400) << r;
  }
  // Here the address is acceptable and only the method is refused, so the error does travel in the
  // redirect.
  auto plain = authorize(verifier, "plain", redirect);
  EXPECT_NE(plain->get_header_value("Location").find("error=invalid_request"), std::string::npos);

  // Changes the running server; no restart is needed for the next sign-in to be denied.
  Admin("settings", {{"authorize_mode", "deny"}});
  auto denied = authorize(pkceChallenge(verifier), "S256", redirect);
  EXPECT_EQ(denied->get_header_value("Location"),
            redirect + "?error=access_denied&state=st/1");
}

TEST_F(ServerTest, TokensAndWorkspaces) {
  TestClient none(server_->url());
  EXPECT_EQ(none.Call("sync_tree").status, 401);
  TestClient bad(server_->url(), "pfx_nope");
  EXPECT_EQ(bad.Call("sync_tree").status, 401);
  // An unknown action is reported as such even with a bad token, so the action name is checked
  // before the token.
  EXPECT_EQ(bad.Call("made_up").status, 400);
  EXPECT_NE(bad.Call("made_up").body["message"].get<std::string>().find("unknown action"),
            std::string::npos);

  // Only bob's workspace and user id are needed, so no token is asked for.
  Json other = Admin("create_user", {{"email", "bob@pellix.example"}});
  // The third argument picks the workspace. The token is valid but ann isn't a member there, so
  // the answer is 403 and not 401.
  TestClient foreign(server_->url(), token_, other["workspace_id"]);
  EXPECT_EQ(foreign.Call("sync_tree").status, 403);

  Json shared = Admin("create_workspace", {{"name", "Team"}, {"user_id", other["user_id"]}});
  Admin("add_member", {{"workspace_id", shared["workspace_id"]}, {"user_id", user_}});
  TestClient team(server_->url(), token_, shared["workspace_id"]);
  Answer t = team.Call("sync_tree");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FlexText(t.body["workspace_id"]), shared["workspace_id"].get<std::string>());
  // Membership is looked up on each request: the client that was just served is refused as soon as
  // the member is removed.
  Admin("remove_member", {{"workspace_id", shared["workspace_id"]}, {"user_id", user_}});
  EXPECT_EQ(team.Call("sync_tree").status, 403);

  TestClient c = Client();
  // Signing out ends the token itself, so the same client gets 401 from then on.
  EXPECT_TRUE(c.Call("mobile_logout").ok());
  EXPECT_EQ(c.Call("sync_tree").status, 401);
  EXPECT_TRUE(c.Call("mobile_logout").ok()) << "a repeated sign-out succeeds";
}

TEST_F(ServerTest, ConfigAndStorage) {
  // max_file_size is 1000 bytes here; the refused upload below is one byte over it.
  Admin("settings", {{"max_file_size", 1000}, {"blocked_extensions", {"exe"}},
                     {"min_desktop_version", "1.2.0"}});
  // app_config must answer without a token, since a client needs it before anyone has signed in.
  TestClient c(server_->url());
  Answer a = c.Call("app_config");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.body["upload"]["max_file_size"], 1000);
  EXPECT_EQ(a.body["upload"]["blocked_extensions"], Json({"exe"}));
  EXPECT_EQ(a.body["min_app_version"]["desktop"], "1.2.0");

  TestClient t = Client();
  ASSERT_TRUE(t.Upload("a.txt", std::string(300, 'x')).ok());
  Admin("quota", {{"workspace_id", ws_}, {"quota", 5000}});
  Answer s = t.Call("storage_info");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.body["workspace"]["used"], 300);
  EXPECT_EQ(s.body["workspace"]["limit"], 5000);
  EXPECT_EQ(FlexText(s.body["workspace"]["id"]), ws_);

  Answer big = t.Call("upload_init", {{"name", "b.txt"}, {"size", "1001"}});
  EXPECT_EQ(big.status, 413);
  // A file that is too large and a full workspace both answer 413. Only the quota flag tells them
  // apart, so it must not be set here.
  EXPECT_FALSE(big.body.value("quota", false));
  // The extension is compared without regard to case: "b.EXE" is caught by the rule "exe".
  Answer blocked = t.Call("upload_init", {{"name", "b.EXE"}, {"size", "10"}});
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.body["message"], "the server does not accept .exe files");
}

TEST_F(ServerTest, TreeFingerprintAndTrash) {
  TestClient c = Client();
  Answer first = c.Call("sync_tree");
  ASSERT_TRUE(first.ok());
  std::string fp = first.body["fingerprint"];
  EXPECT_EQ(FlexText(first.body["trash_id"]), trash_);
  // Sending the last fingerprint back saves the transfer: if nothing changed, the answer holds the
  // flag and no item list.
  Answer same = c.Call("sync_tree", {{"known", fp}});
  EXPECT_TRUE(same.body["unchanged"].get<bool>());
  EXPECT_FALSE(same.body.contains("items"));

  Answer f = c.Call("create_folder", {{"name", "Docs"}});
  ASSERT_TRUE(f.ok());
  std::string docs = FlexText(f.body["id"]);
  // The old fingerprint is sent after a folder was added, so the answer must be a full one with a
  // new fingerprint.
  Answer after = c.Call("sync_tree", {{"known", fp}});
  EXPECT_FALSE(after.body["unchanged"].get<bool>());
  EXPECT_NE(after.body["fingerprint"], fp);

  ASSERT_TRUE(c.Upload("n.txt", "hello", docs).ok());
  auto items = Items(c);
  // The trash is itself an item of the tree, even when its contents are left out.
  ASSERT_EQ(items.count("Deleted files"), 1u);
  EXPECT_EQ(FlexText(items["Deleted files"][0]), trash_);
  EXPECT_EQ(FlexText(items["n.txt"][1]), docs);
  EXPECT_EQ(items["n.txt"][6], Sha256Hex("hello"));
  // Ids go out both as numbers and as strings.
  bool number = false, text = false;
  // The three items (trash, Docs, n.txt) must show both forms of id. This is why the tests read
  // ids through FlexText.
  for (auto& [name, it] : items) {
    number |= it[0].is_number();
    text |= it[0].is_string();
  }
  EXPECT_TRUE(number && text);

  Answer del = c.Call("sync_delete", {{"ids", Json::array({docs}).dump()}});
  ASSERT_TRUE(del.ok());
  // Deleting the folder hides the file in it as well, though only the folder's id was sent.
  items = Items(c);
  EXPECT_EQ(items.count("Docs"), 0u);
  EXPECT_EQ(items.count("n.txt"), 0u);
  items = Items(c, true);
  // Only the folder moves to the trash; with include_trash the file shows up again along with it.
  EXPECT_EQ(FlexText(items["Docs"][1]), trash_);
  EXPECT_EQ(items.count("n.txt"), 1u);
}

TEST_F(ServerTest, ItemActionsAreSafeToRepeat) {
  TestClient c = Client();
  std::string a = FlexText(c.Call("create_folder", {{"name", "A"}}).body["id"]);
  std::string b = FlexText(c.Call("create_folder", {{"name", "B"}}).body["id"]);
  // Names are compared without regard to case, so "a" finds the folder "A" and its id comes back
  // in place of an error.
  Answer again = c.Call("create_folder", {{"name", "a"}});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(FlexText(again.body["id"]), a) << "a repeated create finds the folder";
  std::string file = FlexText(c.Upload("f.txt", "x", a).body["file_id"]);

  // The rows run in this order and build on each other: f.txt becomes g.txt, B becomes B.exe, then
  // the file moves from A to B. Moving or adding a row can change what later rows should expect.
  // Rows named "again" repeat the step before them and must succeed too.
  struct Case {
    const char* name;
    std::string action;
    std::map<std::string, std::string> form;
    int status;
    std::string code;
  } cases[] = {
      {"rename to the same name", "rename", {{"id", file}, {"name", "f.txt"}}, 200, ""},
      {"rename", "rename", {{"id", file}, {"name", "g.txt"}}, 200, ""},
      {"rename again", "rename", {{"id", file}, {"name", "g.txt"}}, 200, ""},
      {"rename onto a sibling", "rename", {{"id", a}, {"name", "b"}}, 400, "name_taken"},
      {"rename a missing item", "rename", {{"id", "99999"}, {"name", "x"}}, 404, "not_found"},
      {"rename the trash", "rename", {{"id", trash_}, {"name", "x"}}, 400, "trash_folder"},
      {"refused name", "rename", {{"id", file}, {"name", " lead"}}, 400, "invalid_name"},
      {"blocked extension", "rename", {{"id", file}, {"name", "run.exe"}}, 400, "invalid_name"},
      {"folder may look like a program", "rename", {{"id", b}, {"name", "B.exe"}}, 200, ""},
      {"trash name reserved", "create_folder", {{"name", "deleted files"}}, 400, "name_taken"},
      {"file in the way", "create_folder", {{"name", "g.txt"}, {"parent_id", a}}, 400, "name_taken"},
      {"move", "paste", {{"operation", "move"}, {"ids", "[\"" + file + "\"]"}, {"parent_id", b}}, 200, ""},
      {"move again", "paste", {{"operation", "move"}, {"ids", "[\"" + file + "\"]"}, {"parent_id", b}}, 200, ""},
      {"move to top", "paste", {{"operation", "move"}, {"ids", "[\"" + a + "\"]"}}, 200, ""},
      {"move into itself", "paste", {{"operation", "move"}, {"ids", "[\"" + b + "\"]"}, {"parent_id", b}}, 400, "cycle"},
      {"move a missing item", "paste", {{"operation", "move"}, {"ids", "[\"424242\"]"}, {"parent_id", b}}, 404, "not_found"},
      {"copy is not offered", "paste", {{"operation", "copy"}, {"ids", "[]"}}, 400, "bad_operation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Answer r = c.Call(k.action, k.form);
    EXPECT_EQ(r.status, k.status) << r.text;
    // An answer without an error gives an empty code, which is what the 200 rows expect.
    EXPECT_EQ(r.code(), k.code);
  }
  // Checks the sum of the rows: the file ended up in B, and B kept its new name. The refused rows
  // left no trace in either.
  auto items = Items(c);
  EXPECT_EQ(FlexText(items["g.txt"][1]), b);
  EXPECT_EQ(items.count("B.exe"), 1u);
}

TEST_F(ServerTest, DeleteAndFreeTrash) {
  TestClient c = Client();
  // The sizes 100, 200 and 400 differ, so a sum of freed bytes shows which files went.
  std::string f1 = FlexText(c.Upload("one.txt", std::string(100, '1')).body["file_id"]);
  std::string f2 = FlexText(c.Upload("two.txt", std::string(200, '2')).body["file_id"]);
  std::string f3 = FlexText(c.Upload("three.txt", std::string(400, '3')).body["file_id"]);
  // An unknown id and a text that isn't a number are both listed as missing; they don't fail the
  // call or keep the good id from being deleted.
  Answer d = c.Call("sync_delete", {{"ids", Json::array({f1, "777777", "junk"}).dump()}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.body["deleted"], Json::array({f1}));
  EXPECT_EQ(d.body["missing"], Json::array({"777777", "junk"}));
  Answer again = c.Call("sync_delete", {{"ids", Json::array({f1}).dump()}});
  EXPECT_EQ(again.body["deleted"], Json::array({f1})) << "deleting twice is harmless";
  // Two separate calls, so the order in the trash is fixed: one.txt, two.txt, three.txt.
  ASSERT_TRUE(c.Call("sync_delete", {{"ids", Json::array({f2}).dump()}}).ok());
  ASSERT_TRUE(c.Call("sync_delete", {{"ids", Json::array({f3}).dump()}}).ok());
  // The trash folder itself can't be deleted.
  EXPECT_EQ(c.Call("sync_delete", {{"ids", Json::array({trash_}).dump()}}).status, 400);
  Json many = Json::array();
  for (int i = 0; i < 501; i++) many.push_back(std::to_string(i + 1));
  EXPECT_EQ(c.Call("sync_delete", {{"ids", many.dump()}}).status, 400);

  // Oldest first: 150 bytes need one.txt and two.txt.
  Answer fr = c.Call("sync_trash_free", {{"bytes", "150"}});
  ASSERT_TRUE(fr.ok());
  EXPECT_EQ(fr.body["freed"], 300);
  auto items = Items(c, true);
  EXPECT_EQ(items.count("one.txt") + items.count("two.txt"), 0u);
  EXPECT_EQ(items.count("three.txt"), 1u);
  EXPECT_EQ(c.Call("storage_info").body["used"], 400);
  // Asking for more than the trash holds frees what is there, and an empty trash gives 0 rather
  // than an error.
  EXPECT_EQ(c.Call("sync_trash_free", {{"bytes", "1000000"}}).body["freed"], 400);
  EXPECT_EQ(c.Call("sync_trash_free", {{"bytes", "1"}}).body["freed"], 0);
}

// The bytes used are kept as a running sum; after every kind of change it
// must equal the sum taken afresh, and a data folder from before the running
// sum gets it on start.
TEST_F(ServerTest, UsedBytesFollowEveryChange) {
  TestClient c = Client();
  // Opens the database a second time beside the running server and adds up the file rows of this
  // workspace, without using the running sum. -1 can't be a real sum, so it makes the comparison
  // fail.
  auto freshSum = [&] {
    Db db;
    EXPECT_TRUE(db.Open(dir_ + "/meta.db").ok());
    Stmt q(db, "SELECT COALESCE(SUM(size), 0) FROM items WHERE ws=? AND type='f'");
    q.Bind(1, static_cast<int64_t>(std::stoll(ws_)));
    return q.Step() ? q.Int(0) : -1;
  };
  // Compares the wanted number with both the fresh sum and the one the server reports, so an error
  // in either shows, labelled with the last change.
  auto expectUsed = [&](int64_t want, const char* after) {
    EXPECT_EQ(freshSum(), want) << after;
    EXPECT_EQ(c.Call("storage_info").body["used"], want) << after;
  };
  std::string a = FlexText(c.Upload("a.txt", std::string(100, 'a')).body["file_id"]);
  std::string b = FlexText(c.Upload("b.txt", std::string(200, 'b')).body["file_id"]);
  std::string f = FlexText(c.Call("create_folder", {{"name", "f"}}).body["id"]);
  ASSERT_TRUE(c.Upload("c.txt", std::string(400, 'c'), f).ok());
  expectUsed(700, "uploads");
  // The new size takes the place of the old: 700 - 100 + 1000 = 1600.
  ASSERT_TRUE(c.Upload("a.txt", std::string(1000, 'A'), "", a).ok());
  expectUsed(1600, "a replacement");
  // b.txt drops from 200 bytes to none: 1600 - 200 = 1400.
  ASSERT_TRUE(c.Call("sync_put_empty", {{"name", "e.txt"}, {"replace_id", b}}).ok());
  expectUsed(1400, "an empty replacement");
  // A new file of 50 bytes, then c.txt goes from 400 to 10: 1400 + 50 - 390 = 1060.
  Admin("put", {{"workspace_id", ws_}, {"path", "f/d.txt"}, {"content", std::string(50, 'd')}});
  Admin("put", {{"workspace_id", ws_}, {"path", "f/c.txt"}, {"content", std::string(10, 'c')}});
  expectUsed(1060, "admin writes");
  // Moving to the trash and back changes where the items are, not their size, so the sum must
  // stand still.
  ASSERT_TRUE(c.Call("sync_delete", {{"ids", Json::array({f}).dump()}}).ok());
  expectUsed(1060, "a folder trashed");
  ASSERT_TRUE(c.Call("paste", {{"operation", "move"}, {"ids", Json::array({f}).dump()}}).ok());
  expectUsed(1060, "a folder restored");
  ASSERT_TRUE(c.Call("sync_delete", {{"ids", Json::array({a, f}).dump()}}).ok());
  // One byte is asked for, but the whole of a.txt goes: 1060 - 1000 = 60.
  ASSERT_EQ(c.Call("sync_trash_free", {{"bytes", "1"}}).body["freed"], 1000);
  expectUsed(60, "a file purged");
  // What is left is the trashed folder with d.txt and c.txt, 50 + 10 bytes, so purging a folder
  // must subtract the files inside it.
  ASSERT_EQ(c.Call("sync_trash_free", {{"bytes", "1000000"}}).body["freed"], 60);
  expectUsed(0, "a folder purged");
  ASSERT_TRUE(c.Upload("g.txt", std::string(30, 'g')).ok());

  // A data folder whose workspaces carry no sum yet.
  server_.reset();
  {
    Db db;
    ASSERT_TRUE(db.Open(dir_ + "/meta.db").ok());
    // The triggers go before the column, because SQLite refuses to drop a column that a trigger
    // still uses.
    ASSERT_TRUE(db.Exec("DROP TRIGGER items_used_insert; DROP TRIGGER items_used_delete; "
                        "DROP TRIGGER items_used_update; ALTER TABLE workspaces DROP COLUMN used")
                    .ok());
  }
  // Opens the altered folder. The free port may differ from the one before, so a new client is
  // made next.
  Start();
  TestClient again = Client();
  EXPECT_EQ(again.Call("storage_info").body["used"], 30);
  // 30 bytes were found on start and 5 are added. The total of 35 shows that the sum is not only
  // rebuilt but kept up to date again.
  ASSERT_TRUE(again.Upload("h.txt", std::string(5, 'h')).ok());
  EXPECT_EQ(freshSum(), 35);
  EXPECT_EQ(again.Call("storage_info").body["used"], 35);
}

// Each statement run per request finds its rows through an index, so its
// cost does not grow with the workspace or the number of open sessions.
TEST_F(ServerTest, HotStatementsUseAnIndex) {
  struct Case {
    const char* sql;
    const char* index;  // in the plan's line for the table
  };
  // Each text is a part of SQLite's own plan description and names the index with the columns it
  // searches by. A renamed index or a changed key order fails here.
  const Case cases[] = {
      {detail::sql::kItemById, "INTEGER PRIMARY KEY"},
      {detail::sql::kChildByKey, "INDEX items_name (ws=? AND parent=? AND fold=?)"},
      {detail::sql::kChildrenOldestFirst, "INDEX items_child (parent=?)"},
      {detail::sql::kInTrash, "INTEGER PRIMARY KEY"},
      {detail::sql::kUsed, "INTEGER PRIMARY KEY"},
      {detail::sql::kUploadByKey, "INDEX sqlite_autoindex_uploads_1 (key=?)"},
      {detail::sql::kUploadToResume, "INDEX uploads_place (ws=? AND parent=? AND name=?)"},
      {detail::sql::kUploadChunks, "INDEX sqlite_autoindex_upload_chunks_1 (key=?)"},
      {detail::sql::kContentInUse, "INDEX items_sha (sha=?)"},
  };
  // kAll lists the statements, so adding one there without a row here fails the test.
  ASSERT_EQ(std::size(cases), std::size(detail::sql::kAll)) << "a hot statement has no case";
  // Rows in every table, so the plans are those of a server in use.
  TestClient c = Client();
  ASSERT_TRUE(c.Upload("x.txt", "x").ok());
  // Only opened, not completed, so its session row stays in the table.
  ASSERT_TRUE(c.Call("upload_init", {{"name", "y.txt"}, {"size", "5"}}).ok());
  Db db;
  ASSERT_TRUE(db.Open(dir_ + "/meta.db").ok());
  for (const Case& k : cases) {
    // EXPLAIN QUERY PLAN describes how the statement would run without running it, so its
    // parameters need no values. Column 3 holds the description.
    Stmt q(db, std::string("EXPLAIN QUERY PLAN ") + k.sql);
    std::string plan;
    while (q.Step()) plan += q.Text(3) + "\n";
    // A statement that SQLite can't prepare yields no rows; checking the error separates that from
    // a plan without the index.
    ASSERT_TRUE(q.err().ok()) << k.sql << ": " << q.err().Text();
    EXPECT_NE(plan.find(k.index), std::string::npos) << k.sql << "\n" << plan;
    // SQLite writes SEARCH for a lookup through a key and SCAN for a walk over a whole table or
    // index. One SCAN in the plan is enough to fail.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << k.sql << "\n" << plan;
  }
}

TEST_F(ServerTest, ChunkedUploadResumesAndChecks) {
  TestClient c = Client();
  std::string content;
  // The pattern repeats every 23 bytes, which doesn't divide 65536, so chunks differ: chunk 0
  // starts with 'a', chunk 1 with 'j' (65536 % 23 = 9). A mix-up of chunks therefore changes the
  // file's hash.
  for (int i = 0; i < 65536 * 3 + 100; i++) content += static_cast<char>('a' + i % 23);
  // substr stops at the end of the text, so chunk(3) has the last 100 bytes only.
  auto chunk = [&](int i) { return content.substr(static_cast<size_t>(i) * 65536, 65536); };
  std::map<std::string, std::string> init = {{"name", "big.bin"},
                                             {"size", std::to_string(content.size())},
                                             {"mtime_ms", "1700000000123"}};
  Answer s = c.Call("upload_init", init);
  ASSERT_TRUE(s.ok()) << s.text;
  std::string key = s.body["upload_key"];
  // 196708 bytes are three full chunks and a rest of 100.
  EXPECT_EQ(s.body["total_chunks"], 4);
  EXPECT_EQ(s.body["missing_chunks"], Json::array({0, 1, 2, 3}));
  EXPECT_FALSE(s.body["resumed"].get<bool>());

  // Three refusals: a hash of other bytes, a chunk one byte short, and index 4 where 0 to 3 exist.
  // None may mark a chunk as received; chunk 1 is sent properly afterwards.
  EXPECT_EQ(c.Chunk(key, 1, chunk(1), Sha256Hex("other")).code(), "chunk_checksum");
  EXPECT_EQ(c.Chunk(key, 1, chunk(1).substr(1), "").code(), "chunk_size");
  EXPECT_EQ(c.Chunk(key, 4, "x", "").code(), "bad_index");
  ASSERT_TRUE(c.Chunk(key, 1, chunk(1), Sha256Hex(chunk(1))).ok());
  ASSERT_TRUE(c.Chunk(key, 3, chunk(3), Sha256Hex(chunk(3))).ok());

  // The same form finds the open session again and tells which chunks it lacks, so a client that
  // lost its key can carry on.
  Answer r = c.Call("upload_init", init);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.body["upload_key"], key);
  EXPECT_TRUE(r.body["resumed"].get<bool>());
  EXPECT_EQ(r.body["missing_chunks"], Json::array({0, 2}));
  // Completing too early is refused but leaves the session open, since the missing chunks are
  // accepted right after.
  Answer early = c.Call("upload_complete", {{"upload_key", key}});
  EXPECT_EQ(early.code(), "incomplete");

  ASSERT_TRUE(c.Chunk(key, 0, chunk(0), Sha256Hex(chunk(0))).ok());
  // The chunk hash is optional: an empty one is accepted, and the whole-file hash below still
  // covers these bytes.
  ASSERT_TRUE(c.Chunk(key, 2, chunk(2), "").ok());
  Answer done = c.Call("upload_complete", {{"upload_key", key}, {"sha256", Sha256Hex(content)}});
  ASSERT_TRUE(done.ok()) << done.text;
  EXPECT_EQ(done.body["name"], "big.bin");
  EXPECT_FALSE(done.body["replaced"].get<bool>());
  auto items = Items(c);
  EXPECT_EQ(items["big.bin"][6], Sha256Hex(content));
  // The time given as mtime_ms comes back to the millisecond.
  EXPECT_EQ(items["big.bin"][5], 1700000000123);

  // A completed session is gone. The flag in the 404 tells a client to start a new upload rather
  // than retry.
  Answer gone = c.Call("upload_complete", {{"upload_key", key}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body["gone"].get<bool>());
  // Aborting a key that doesn't exist succeeds, so an abort can be repeated.
  EXPECT_TRUE(c.Call("upload_abort", {{"upload_key", "up_unknown"}}).ok());

  // A wrong whole-file hash fails the upload and ends its session.
  Answer w = c.Call("upload_init", {{"name", "w.txt"}, {"size", "3"}});
  std::string wk = w.body["upload_key"];
  ASSERT_TRUE(c.Chunk(wk, 0, "abc", "").ok());
  EXPECT_EQ(c.Call("upload_complete", {{"upload_key", wk}, {"sha256", Sha256Hex("abd")}}).code(),
            "sha256_mismatch");

  // Aborted sessions are not resumed.
  Answer a1 = c.Call("upload_init", {{"name", "ab.txt"}, {"size", "3"}});
  ASSERT_TRUE(c.Call("upload_abort", {{"upload_key", a1.body["upload_key"]}}).ok());
  Answer a2 = c.Call("upload_init", {{"name", "ab.txt"}, {"size", "3"}});
  // The form is the same as for the aborted session, yet a new key must come back.
  EXPECT_NE(a2.body["upload_key"], a1.body["upload_key"]);
  EXPECT_FALSE(a2.body["resumed"].get<bool>());
}

TEST_F(ServerTest, ChunkSentAgainWithOtherBytesCounts) {
  TestClient c = Client();
  // Chunks 0 and 1 are first sent with equal bytes, then chunk 0 is replaced; the server should
  // hold b, a and tail.
  std::string a(65536, 'a'), b(65536, 'b'), tail(10, 't');
  Answer s = c.Call("upload_init", {{"name", "again.bin"}, {"size", std::to_string(2 * 65536 + 10)}});
  std::string key = s.body["upload_key"];
  ASSERT_TRUE(c.Chunk(key, 0, a, Sha256Hex(a)).ok());
  ASSERT_TRUE(c.Chunk(key, 1, a, Sha256Hex(a)).ok());
  ASSERT_TRUE(c.Chunk(key, 2, tail, Sha256Hex(tail)).ok());
  ASSERT_TRUE(c.Chunk(key, 0, b, Sha256Hex(b)).ok());
  // This is the hash of the bytes as first sent. It must not match, or the server would have
  // hashed chunk 0 on arrival and missed its replacement.
  EXPECT_EQ(c.Call("upload_complete", {{"upload_key", key}, {"sha256", Sha256Hex(a + a + tail)}})
                .code(),
            "sha256_mismatch");
  Answer ok = c.Upload("again.bin", b + a + tail);
  ASSERT_TRUE(ok.ok()) << ok.text;
  std::string url = c.Call("mobile_signed_url", {{"id", FlexText(ok.body["file_id"])}}).body["url"];
  // Compares the downloaded bytes, not just the hash the server reports.
  EXPECT_EQ(c.Get(url).text, b + a + tail);
}

TEST_F(ServerTest, EmptyFilesReplaceAndNameClashes) {
  TestClient c = Client();
  Answer z = c.Call("upload_init", {{"name", "zero.txt"}, {"size", "0"}});
  ASSERT_TRUE(z.ok());
  // Size 0 makes no chunks, so the list is empty and the upload can be completed at once.
  EXPECT_EQ(z.body["missing_chunks"], Json::array());
  Answer zd = c.Call("upload_complete", {{"upload_key", z.body["upload_key"]}});
  ASSERT_TRUE(zd.ok()) << zd.text;
  // Makes an empty file in a single call; the result must look the same as that of the three-step
  // way above.
  Answer e = c.Call("sync_put_empty", {{"name", "empty.txt"}, {"mtime_ms", "1700000000000"}});
  ASSERT_TRUE(e.ok());
  std::string id = FlexText(e.body["file_id"]);
  auto items = Items(c);
  EXPECT_EQ(items["empty.txt"][6], Sha256Hex(""));
  EXPECT_EQ(items["zero.txt"][6], Sha256Hex(""));

  Answer rep = c.Upload("empty.txt", "now full", "", id);
  ASSERT_TRUE(rep.ok());
  // Replacing changes the content but keeps the id, so links between items stay intact.
  EXPECT_EQ(FlexText(rep.body["file_id"]), id);
  EXPECT_TRUE(rep.body["replaced"].get<bool>());
  // Without a replace target nothing is overwritten: the new file gets a free name.
  Answer clash = c.Upload("empty.txt", "another");
  ASSERT_TRUE(clash.ok());
  EXPECT_EQ(clash.body["name"], "empty (2).txt");
  // An unknown replace target is an error; the server doesn't fall back to making a new file.
  EXPECT_EQ(c.Call("sync_put_empty", {{"name", "x.txt"}, {"replace_id", "99999"}}).status, 404);
  EXPECT_EQ(c.Call("sync_put_empty", {{"name", "bad/name"}}).status, 400);
}

TEST_F(ServerTest, Quota) {
  Admin("quota", {{"workspace_id", ws_}, {"quota", 1000}});
  TestClient c = Client();
  std::string id = FlexText(c.Upload("a.bin", std::string(800, 'a')).body["file_id"]);
  // 800 + 300 = 1100 bytes would pass the limit of 1000, and it is refused at upload_init, before
  // any chunk is sent.
  Answer full = c.Call("upload_init", {{"name", "b.bin"}, {"size", "300"}});
  EXPECT_EQ(full.status, 413);
  EXPECT_TRUE(full.body["quota"].get<bool>());
  // Replacing counts only the difference.
  EXPECT_TRUE(c.Upload("a.bin", std::string(900, 'b'), "", id).ok());
  // The trash counts until it is freed.
  ASSERT_TRUE(c.Call("sync_delete", {{"ids", Json::array({id}).dump()}}).ok());
  // The file now has 900 bytes and lies in the trash; 900 + 300 is still too much.
  EXPECT_EQ(c.Call("upload_init", {{"name", "b.bin"}, {"size", "300"}}).status, 413);
  // Freeing 300 bytes purges the whole file of 900, which makes room for the upload that follows.
  ASSERT_TRUE(c.Call("sync_trash_free", {{"bytes", "300"}}).ok());
  EXPECT_TRUE(c.Upload("b.bin", std::string(300, 'c')).ok());
}

TEST_F(ServerTest, SignedDownloads) {
  TestClient c = Client();
  std::string content(5000, '\0');
  // The bytes run through many values, zero among them, so a transfer that treats the content as
  // text would show.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
  std::string id = FlexText(c.Upload("d.bin", content).body["file_id"]);
  Answer s = c.Call("mobile_signed_url", {{"id", id}, {"kind", "download"}, {"ttl", "60"}});
  ASSERT_TRUE(s.ok());
  std::string url = s.body["url"];
  EXPECT_EQ(url.rfind(server_->url() + "/dl/", 0), 0u);

  Answer all = c.Get(url);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.text, content);
  // An open range from 1000 returns the last 4000 of 5000 bytes; both ends in Content-Range count
  // from 0.
  Answer part = c.Get(url, "bytes=1000-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_EQ(part.text, content.substr(1000));
  // The last byte has offset 4999, so a range from 5000 holds nothing and gets 416 with just the
  // size.
  Answer past = c.Get(url, "bytes=5000-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */5000");

  std::string tampered = url;
  // Swaps the last character for one that is certain to differ: '0' becomes '1', anything else
  // becomes '0'.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  Answer bad = c.Get(tampered);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.code(), "invalid_signature");
  // Puts a far later expiry into the link but keeps the old signature.
  Answer longer = c.Get(url.substr(0, url.find("&exp=")) + "&exp=9999999999" +
                        url.substr(url.find("&sig=")));
  EXPECT_EQ(longer.status, 403) << "the expiry is signed";

  // The fault makes the server hand out a link that has already run out. Its signature is good, so
  // the answer is 401 link_expired and not 403.
  ASSERT_TRUE(server_->faults().Add("mobile_signed_url:expired").ok());
  std::string old = c.Call("mobile_signed_url", {{"id", id}}).body["url"];
  Answer expired = c.Get(old);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.code(), "link_expired");

  // Replaces the content under the same id; the link made before must not serve the new bytes.
  ASSERT_TRUE(c.Upload("d.bin", "new", "", id).ok());
  EXPECT_EQ(c.Get(url).status, 404) << "a link names one version of the file";
  // The trash is a folder, which has no content to link to: 400, while an id that doesn't exist
  // gives 404.
  EXPECT_EQ(c.Call("mobile_signed_url", {{"id", trash_}}).status, 400);
  EXPECT_EQ(c.Call("mobile_signed_url", {{"id", "99999"}}).status, 404);

  // The update information is open to clients without a token.
  TestClient anyone(server_->url());
  auto latest = anyone.Get(server_->url() + "/desktop/latest.json");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body["version"], "1.0.1");
}

TEST_F(ServerTest, StateSurvivesRestart) {
  TestClient c = Client();
  std::string id = FlexText(c.Upload("keep.txt", "kept").body["file_id"]);
  std::string url = c.Call("mobile_signed_url", {{"id", id}}).body["url"];
  // 70000 bytes are two chunks, 65536 and 4464. Only the first is sent, so the session is half
  // full when the server goes down.
  Answer open = c.Call("upload_init", {{"name", "half.bin"}, {"size", "70000"}});
  std::string key = open.body["upload_key"];
  ASSERT_TRUE(c.Chunk(key, 0, std::string(65536, 'h'), "").ok());
  std::string fp = c.Call("sync_tree").body["fingerprint"];
  // The signed link contains the port, so the new server must take the same one for the link to
  // reach it.
  int port = server_->port();

  ServerOptions o;
  o.port = port;
  Start(o);
  TestClient d = Client();
  // The fingerprint from before must still match, so clients needn't fetch the whole tree after a
  // restart.
  EXPECT_TRUE(d.Call("sync_tree", {{"known", fp}}).body["unchanged"].get<bool>());
  Answer got = d.Get(url);
  EXPECT_EQ(got.text, "kept");
  Answer resumed = d.Call("upload_init", {{"name", "half.bin"}, {"size", "70000"}});
  EXPECT_EQ(resumed.body["upload_key"], key);
  // The first chunk survived the restart and only the second is asked for.
  EXPECT_EQ(resumed.body["missing_chunks"], Json::array({1}));
}

// A session stored in the older layout (a folder KEY holding "data") is
// taken over on start and completes with the bytes it already had.
TEST_F(ServerTest, SessionOfTheOlderLayoutResumes) {
  TestClient c = Client();
  std::string first(65536, 'o'), rest(100, 'r');
  Answer open = c.Call("upload_init", {{"name", "old.bin"}, {"size", "65636"}});
  std::string key = open.body["upload_key"];
  ASSERT_TRUE(c.Chunk(key, 0, first, "").ok());
  // The server must be down before its files are moved.
  server_.reset();
  std::filesystem::path up = std::filesystem::path(dir_) / "uploads";
  // The session is a file named KEY and must become KEY/data. A file and a folder can't share a
  // name, so it steps aside as "moving" while the folder is made.
  std::filesystem::rename(up / key, up / "moving");
  std::filesystem::create_directory(up / key);
  std::filesystem::rename(up / "moving", up / key / "data");
  Start();
  TestClient d = Client();
  Answer resumed = d.Call("upload_init", {{"name", "old.bin"}, {"size", "65636"}});
  ASSERT_EQ(resumed.body["upload_key"], key);
  ASSERT_TRUE(d.Chunk(key, 1, rest, "").ok());
  // The hash covers the chunk from before the move and the one sent after it, so both must end up
  // in their right places.
  Answer done = d.Call("upload_complete", {{"upload_key", key}, {"sha256", Sha256Hex(first + rest)}});
  EXPECT_TRUE(done.ok()) << done.text;
  // Completing must clear the converted session from the uploads folder too.
  EXPECT_FALSE(std::filesystem::exists(up / key));
}

TEST_F(ServerTest, ConcurrentRequests) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> ts;
  // The threads only count failures, and the check comes after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      TestClient c = Client();
      for (int i = 0; i < kEach; i++) {
        // Names contain the thread and pass number, so no two requests compete for a name and none
        // should fail.
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!c.Upload(name + ".txt", name).ok()) failures++;
        if (!c.Call("create_folder", {{"name", name}}).ok()) failures++;
        if (!c.Call("sync_tree").ok()) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  TestClient c = Client();
  auto items = Items(c);
  // The trash folder plus one file and one folder per pass: 1 + 2 * 8 * 20 = 321. Fewer would mean
  // a lost write.
  EXPECT_EQ(items.size(), static_cast<size_t>(1 + 2 * kThreads * kEach));
  EXPECT_EQ(items["t3-7.txt"][6], Sha256Hex("t3-7"));
}

TEST_F(ServerTest, Faults) {
  TestClient c = Client();
  std::string id = FlexText(c.Upload("f.bin", std::string(1000, 'f')).body["file_id"]);
  std::string url = c.Call("mobile_signed_url", {{"id", id}}).body["url"];

  // Each row arms one rule and sends the request it should hit. A status of 0 stands for a
  // connection that ended without an answer.
  struct Case {
    const char* rule;
    std::function<void()> check;
  } cases[] = {
      {"sync_tree:500", [&] { EXPECT_EQ(c.Call("sync_tree").status, 500); }},
      {"sync_tree:html", [&] {
         Answer a = c.Call("sync_tree");
         EXPECT_EQ(a.status, 502);
         // A page in place of JSON, as a proxy might send it, so clients must not count on being
         // able to parse each body.
         EXPECT_EQ(a.text.rfind("<!DOCTYPE html>", 0), 0u);
       }},
      {"sync_tree:429=1500", [&] {
         Answer a = c.Call("sync_tree");
         EXPECT_EQ(a.status, 429);
         // "429=" puts the number into the JSON body, while "429h=" in the next row puts it into
         // the Retry-After header.
         EXPECT_EQ(a.body["retry_after"], 1500);
       }},
      {"sync_tree:429h=7", [&] {
         Answer a = c.Call("sync_tree");
         EXPECT_EQ(a.status, 429);
         EXPECT_EQ(a.header("Retry-After"), "7");
       }},
      {"sync_tree:wait=250", [&] {
         Answer a = c.Call("sync_tree");
         // The status is 200 although the work wasn't done; only the wait flag tells the client to
         // ask again.
         EXPECT_EQ(a.status, 200);
         EXPECT_TRUE(a.body["wait"].get<bool>());
         EXPECT_EQ(a.body["retry_after"], 250);
       }},
      {"upload_init:quota", [&] {
         Answer a = c.Call("upload_init", {{"name", "q"}, {"size", "1"}});
         EXPECT_EQ(a.status, 413);
         EXPECT_TRUE(a.body["quota"].get<bool>());
       }},
      {"sync_tree:drop", [&] { EXPECT_EQ(c.Call("sync_tree").status, 0); }},
      {"create_folder:drop_reused", [&] {
         // A fresh connection passes; the next request on it is applied and
         // then dropped.
         TestClient d = Client();
         EXPECT_TRUE(d.Call("create_folder", {{"name", "Fresh"}}).ok());
         EXPECT_EQ(d.Call("create_folder", {{"name", "Once"}}).status, 0);
         // Asks through the other client, since the answer on d's connection was lost.
         EXPECT_EQ(Items(c).count("Once"), 1u) << "the action ran";
       }},
      {"download:drop_reused", [&] {
         TestClient d = Client();
         EXPECT_EQ(d.Get(url).status, 200);
         // The link is good for both requests; only the second, on the reused connection, is
         // dropped.
         EXPECT_EQ(d.Get(url).status, 0);
       }},
      {"create_folder:drop_after", [&] {
         EXPECT_EQ(c.Call("create_folder", {{"name", "Lost"}}).status, 0);
         EXPECT_EQ(Items(c).count("Lost"), 1u) << "the action ran";
       }},
      {"sync_tree:slow=50", [&] { EXPECT_TRUE(c.Call("sync_tree").ok()); }},
      {"sync_tree:badjson", [&] {
         Answer a = c.Call("sync_tree");
         EXPECT_EQ(a.status, 200);
         // The body arrives with a good status but can't be parsed; a discarded value is how the
         // JSON library marks that.
         EXPECT_TRUE(a.body.is_discarded());
       }},
      {"download:truncate=100", [&] {
         Answer a = c.Get(url);
         EXPECT_LT(a.text.size(), 1000u);
       }},
      {"download:no_range", [&] {
         Answer a = c.Get(url, "bytes=500-");
         // The range is ignored and the whole file is sent with 200. A client that appends without
         // checking for 206 would spoil its file.
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.text.size(), 1000u);
       }},
      {"download:expired", [&] { EXPECT_EQ(c.Get(url).status, 401); }},
      {"download:429h=3", [&] {
         Answer a = c.Get(url);
         EXPECT_EQ(a.status, 429);
         EXPECT_EQ(a.header("Retry-After"), "3");
       }},
      {"upload_chunk:gone", [&] {
         // The rule names upload_chunk only, so the session opens normally and the fault hits the
         // chunk.
         Answer s = c.Call("upload_init", {{"name", "g.bin"}, {"size", "5"}});
         Answer a = c.Chunk(s.body["upload_key"], 0, "abcde", "");
         EXPECT_EQ(a.status, 404);
         EXPECT_TRUE(a.body["gone"].get<bool>());
       }},
      {"upload_chunk:reject_chunk", [&] {
         Answer s = c.Call("upload_init", {{"name", "r.bin"}, {"size", "5"}});
         EXPECT_EQ(c.Chunk(s.body["upload_key"], 0, "abcde", "").code(), "chunk_checksum");
         EXPECT_TRUE(c.Chunk(s.body["upload_key"], 0, "abcde", "").ok()) << "once only";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    // Removes what the row before may have left, so each check meets its own rule only.
    server_->faults().Clear();
    ASSERT_TRUE(server_->faults().Add(k.rule).ok());
    k.check();
    // For rules on sync_tree this shows that the rule is used up; for the others it shows that
    // they don't touch a different action.
    EXPECT_TRUE(c.Call("sync_tree").ok()) << "a fault fires once by default";
  }

  server_->faults().Clear();
  // "*2" lets the rule fire twice, so the third request is served.
  ASSERT_TRUE(server_->faults().Add("storage_info:500*2").ok());
  EXPECT_EQ(c.Call("storage_info").status, 500);
  EXPECT_EQ(c.Call("storage_info").status, 500);
  EXPECT_TRUE(c.Call("storage_info").ok());

  // A seeded probability gives the same sequence each time.
  auto run = [&] {
    server_->faults().Clear();
    server_->faults().Seed(42);
    EXPECT_TRUE(server_->faults().Add("app_config:500%0.5").ok());
    std::string seq;
    for (int i = 0; i < 20; i++) seq += c.Call("app_config").status == 500 ? 'x' : '.';
    return seq;
  };
  std::string s1 = run(), s2 = run();
  EXPECT_EQ(s1, s2);
  // Both marks must occur; otherwise a rule that fires on each request, or on none, would pass the
  // comparison above.
  EXPECT_NE(s1.find('x'), std::string::npos);
  EXPECT_NE(s1.find('.'), std::string::npos);
}

// Upload keys from requests never name a folder: neither the fault that
// drops a session nor the admin op can delete anything but a real session.
TEST_F(ServerTest, HostileUploadKeysChangeNothing) {
  TestClient c = Client();
  std::string id = FlexText(c.Upload("keep.bin", std::string(5000, 'k')).body["file_id"]);
  std::string url = c.Call("mobile_signed_url", {{"id", id}}).body["url"];
  // Lies beside the data folder, not in it, so only a path that climbs out of the data folder can
  // reach it.
  std::filesystem::path victim = dir_ + "-victim";
  std::filesystem::create_directories(victim / "inner");
  { std::ofstream(victim / "inner" / "f.txt") << "precious"; }
  Answer open = c.Call("upload_init", {{"name", "open.bin"}, {"size", "5"}});
  ASSERT_TRUE(open.ok());

  // Sessions are stored under uploads in the data folder. Seen from there, the first key leads to
  // the victim folder, the second is its full path, and the others lead to the stored contents or
  // the data folder itself.
  const std::string keys[] = {
      "../../" + std::filesystem::path(dir_).filename().string() + "-victim",
      victim.string(),
      "../blobs",
      "..",
      "up_/../../blobs",
      "",
  };
  // "*inf" keeps both rules active for all keys, so each request below reaches the code that drops
  // a session.
  ASSERT_TRUE(server_->faults().Add("upload_chunk:gone*inf;upload_complete:gone*inf").ok());
  TestClient anon(server_->url());
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    // The answers aren't looked at; what counts is what is left on disk after the loop.
    c.Chunk(k, 0, "abcde", "");
    c.Call("upload_complete", {{"upload_key", k}});
    anon.Chunk(k, 0, "abcde", "");
    c.Call("upload_abort", {{"upload_key", k}});
    Admin("drop_upload", {{"upload_key", k}});
  }
  server_->faults().Clear();
  EXPECT_TRUE(std::filesystem::exists(victim / "inner" / "f.txt"));
  // Downloading the file shows that the stored contents are still there, not just the entry in the
  // tree.
  EXPECT_EQ(c.Get(url).text, std::string(5000, 'k'));
  // The open session is untouched, also by a caller without a token.
  ASSERT_TRUE(server_->faults().Add("upload_chunk:gone").ok());
  // The rule would drop this real session, but a caller without a token is turned away before that
  // can happen.
  EXPECT_EQ(anon.Chunk(open.body["upload_key"], 0, "abcde", "").status, 401);
  server_->faults().Clear();
  // The chunk is accepted, so the session is still there after all the calls above.
  EXPECT_TRUE(c.Chunk(open.body["upload_key"], 0, "abcde", "").ok());
  std::error_code ec;
  // The temporary folder of the fixture doesn't contain this one, so it is removed here.
  std::filesystem::remove_all(victim, ec);
}

// Clients that trickle their headers, or stall, are cut off after the
// header limit, so they cannot hold every worker.
TEST_F(ServerTest, SlowClientsDoNotLockOthersOut) {
  ServerOptions o;
  // The slow clients send a byte every 50 ms and so never look idle. Only this limit on the whole
  // header, 300 ms, can end them.
  o.header_limit_ms = 300;
  server_.reset();
  o.data_dir = dir_;
  o.settings.blocked_extensions = DefaultBlockedExtensions();
  // Four workers against eight slow clients: if a connection held a worker while its headers
  // trickle in, none would be left. Start() would set 16, so the server is built here.
  o.threads = 4;
  server_ = std::make_unique<Server>(o);
  ASSERT_TRUE(server_->Start().ok());

  std::atomic<bool> stop{false};
  // A jthread joins when it is destroyed. The vector is declared after stop, so the threads end
  // while the flag still exists.
  std::vector<std::jthread> slow;
  for (int i = 0; i < 8; i++) {
    // The port is copied, so the threads don't touch the fixture's server pointer.
    slow.emplace_back([&, port = server_->port()] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string head = "POST /api HTTP/1.1\r\nHost: x\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // One header byte every 50 ms, for as long as the test runs.
        while (!stop && ::send(fd, "X", 1, MSG_NOSIGNAL) == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      ::close(fd);
    });
  }
  TestClient c = Client();
  // If no worker is free, the call fails after 5 seconds instead of hanging the test.
  c.raw().set_read_timeout(5);
  Answer a = c.Call("app_config");
  // Must be set before the test returns, or the join could wait for a client that is still
  // sending.
  stop = true;
  EXPECT_EQ(a.status, 200);
}

// Bytes after a request whose framing cannot be trusted are never read as a
// request: the server answers 400 and closes. Each case ends with a second
// request that would be answered 200 if it were.
TEST_F(ServerTest, NoRequestIsReadFromBytesAfterBadFraming) {
  // A complete request with a known answer. If the server took the bytes after a bad request for a
  // new one, a second status would show up in the stream.
  const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> statuses;
  } cases[] = {
      {"malformed request line", "NOT A REQUEST\r\nHost: x\r\n\r\n" + next, {"400"}},
      {"length and chunked",
       "POST /api?action=app_config HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {"400"}},
      {"malformed chunk",
       "POST /api?action=app_config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n" + next,
       {"400"}},
      {"two lengths",
       "POST /api?action=app_config HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next,
       {"400"}},
      {"a body on a GET",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(next.size()) +
           "\r\n\r\n" + next,
       {"400"}},
      // The service's own error answers keep the connection for the next.
      {"an answer of the service", "GET /api HTTP/1.1\r\nHost: x\r\n\r\n" + next, {"405", "200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is sent in one go, so the second request already waits in the server's input when
    // the first is judged.
    std::string got = exchangeRaw(server_->port(), c.bytes);
    EXPECT_EQ(statusesOf(got), c.statuses) << got;
    // With one expected answer the server must also announce the close. The last row expects two,
    // 405 and then 200, and shows that an error in a well-framed request leaves the connection
    // usable.
    if (c.statuses.size() == 1) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }
  }
}

// Many connections trickling their headers hold no worker: a fresh client
// is answered while every one of them is still open, and each is served
// once its headers are in.
TEST_F(ServerTest, TricklingConnectionsDoNotShutOthersOut) {
  server_.reset();
  ServerOptions o;
  o.data_dir = dir_;
  o.settings.blocked_extensions = DefaultBlockedExtensions();
  // Long enough that the limit doesn't cut a connection during the test; they must all still be
  // open at the count below.
  o.header_limit_ms = 30000;
  server_ = std::make_unique<Server>(o);
  ASSERT_TRUE(server_->Start().ok());
  // The number of connections must exceed the number of workers, 64 by default, or a free worker
  // could hide the fault being tested for.
  ASSERT_LT(o.threads, 200);

  std::vector<int> slow;
  for (int i = 0; i < 200; i++) {
    int fd = connectRaw(server_->port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    // The blank line that ends the headers is left out, so the server has to keep waiting for
    // more.
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  }
  std::string fresh = exchangeRaw(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusesOf(fresh), std::vector<std::string>{"200"}) << fresh;
  int open = 0;
  // Counted after the fresh client was served, so its answer can't be due to slow connections
  // having been dropped.
  for (int fd : slow) open += stillOpen(fd) ? 1 : 0;
  EXPECT_EQ(open, 200) << "trickling connections were cut off before the fresh client was served";

  // Supplies the missing blank line. Asking for a close as well lets readToEnd return as soon as
  // the answer is complete.
  ASSERT_TRUE(sendAll(slow[0], "Connection: close\r\n\r\n"));
  EXPECT_EQ(statusesOf(readToEnd(slow[0])), std::vector<std::string>{"200"});
  for (int fd : slow) ::close(fd);
}

// Headers that never end are cut off at the header limit.
TEST_F(ServerTest, HeadersThatNeverEndAreCutOff) {
  server_.reset();
  ServerOptions o;
  o.data_dir = dir_;
  // Far below the 60 s receive timeout of connectRaw, so the two ways for the read to end can't be
  // confused.
  o.header_limit_ms = 200;
  server_ = std::make_unique<Server>(o);
  ASSERT_TRUE(server_->Start().ok());
  int fd = connectRaw(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  char buf[4096];
  ssize_t n;
  // Drops whatever the server sends before it closes; only the way the loop ends matters.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  // 0 means an orderly close. A server that never let go would run into the receive timeout, which
  // gives -1.
  EXPECT_EQ(n, 0) << "the server kept the connection open";
  ::close(fd);
}

TEST(FaultRuleTest, Syntax) {
  // A rule reads action:kind, then optionally =value, *count and %probability. Without them the
  // value is -1, the rule fires once and the probability is -1. "*inf" is stored as -1 remaining,
  // so code that counts down must treat that number apart.
  struct Case {
    const char* text;
    bool ok;
    FaultKind kind;
    int64_t value, remaining;
    double probability;
  } cases[] = {
      {"sync_tree:500", true, FaultKind::kServerError, -1, 1, -1},
      {"*:429=2000*3", true, FaultKind::kBusy, 2000, 3, -1},
      {"download:truncate=10*inf", true, FaultKind::kTruncate, 10, -1, -1},
      {"upload_chunk:reject_chunk%0.25", true, FaultKind::kRejectChunk, -1, 1, 0.25},
      {"sync_tree", false, FaultKind::kServerError, 0, 0, 0},
      {"sync_tree:nope", false, FaultKind::kServerError, 0, 0, 0},
      {"sync_tree:500%2", false, FaultKind::kServerError, 0, 0, 0},
      {"sync_tree:500*x", false, FaultKind::kServerError, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = ParseFaultRule(k.text);
    ASSERT_EQ(r.ok(), k.ok);
    // Refused rules have no result to look into; the other columns of those rows are only fillers.
    if (!k.ok) continue;
    EXPECT_EQ(r->kind, k.kind);
    EXPECT_EQ(r->value, k.value);
    EXPECT_EQ(r->remaining, k.remaining);
    EXPECT_DOUBLE_EQ(r->probability, k.probability);
  }
}

}  // namespace
}  // namespace pellix::localserver
