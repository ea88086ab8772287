// The client against the project's own local server over real HTTP: a full
// session of every action, both sign-in flows, and the log of it all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "api/auth.h"
#include "api/http.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "fsx/testing/launch_file_reader.h"
#include "local-server/testing/server_process.h"

namespace pellix::api {
namespace {

using localserver::testing::ServerProcess;
using localserver::testing::StartOptions;

// One server process serves the whole suite, and each test makes its own account on it. The log
// lines belong to the fixture object, which is new for each test, so they hold only what that
// test's clients wrote.
class LocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartOptions o;
    o.args = {"--chunk-size=65536"};
    auto s = ServerProcess::Start(o);
    if (s.ok()) {
      // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
      server_ = s->release();
    } else {
      // A failed start is kept as text instead of failing here, so that SetUp can skip each test
      // with the reason.
      start_error_ = new std::string(s.error().Text());
    }
  }
  static void TearDownTestSuite() {
    // Either pointer may be null, depending on whether the start worked; deleting null does
    // nothing.
    delete server_;
    server_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "no local server: " << (start_error_ ? *start_error_ : "");
    }
  }

  // Makes a client with up to three retries whose log lines land in logs_. An empty token leaves
  // the client without credentials.
  std::unique_ptr<HTTP> client(const std::string& token, const std::string& ws = "") {
    HTTPOptions o;
    o.client.transport = NewPlatformTransport();
    o.base = server_->url();
    if (!token.empty()) o.token = std::make_shared<StaticToken>(token);
    o.workspace_id = ws;
    o.max_retries = 3;
    // Reports success without waiting, so retries follow at once.
    o.sleep = [](const Context&, std::chrono::nanoseconds) { return Error(); };
    o.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      logs_.push_back(l);
    };
    auto h = New(std::move(o));
    EXPECT_TRUE(h.ok());
    return std::move(*h);
  }

  static ServerProcess* server_;
  static std::string* start_error_;
  // Guards logs_, which the client's log callback appends to.
  std::mutex mu_;
  std::vector<std::string> logs_;
};

ServerProcess* LocalServerTest::server_ = nullptr;
std::string* LocalServerTest::start_error_ = nullptr;

// The steps build on each other: the upload goes into the new folder, the downloads use the
// uploaded file's id, and signing out comes last because it ends the token's use.
TEST_F(LocalServerTest, FullSession) {
  auto acct = server_->CreateUser("", -1, true);
  ASSERT_TRUE(acct.ok()) << acct.error().Text();
  Context ctx = Context::Background();
  auto c = client(acct->token, acct->workspace_id);

  auto cfg = c->AppConfig(ctx);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The chunk size is read from the server, and the content length and offsets below are derived
  // from it, so the test holds for other sizes too.
  const int64_t cs = cfg->upload.chunk_sizes.default_size;
  ASSERT_GE(cs, 65536);

  auto sess = c->Session(ctx);
  ASSERT_TRUE(sess.ok()) << sess.error().Text();
  EXPECT_EQ(sess->current_workspace_id, acct->workspace_id);
  EXPECT_EQ(sess->user.email, acct->email);

  auto t0 = c->SyncTree(ctx, "");
  ASSERT_TRUE(t0.ok()) << t0.error().Text();
  EXPECT_EQ(t0->workspace_id, acct->workspace_id);
  EXPECT_EQ(t0->trash_id, acct->trash_id);
  // Handing back the fingerprint of the tree just read must give "unchanged", as nothing was
  // altered in between.
  auto same = c->SyncTree(ctx, t0->fingerprint);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->unchanged);

  auto folder = c->CreateFolder(ctx, "Docs", "");
  ASSERT_TRUE(folder.ok()) << folder.error().Text();

  // A three-chunk upload.
  std::string content;
  // Two full chunks and a shorter third. With a chunk size of 65536 this is 131072 + 18928 =
  // 150000 bytes.
  for (int64_t i = 0; i < 2 * cs + 18928; i++) content += static_cast<char>('a' + i % 26);
  UploadInitReq r;
  r.name = "big.txt";
  r.size = static_cast<int64_t>(content.size());
  r.parent_id = *folder;
  r.sync = true;
  r.mtime_ms = 1700000000000;
  r.sha256 = Sha256Hex(content);
  auto up = c->UploadInit(ctx, r);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->chunk_size, cs);
  EXPECT_EQ(up->missing_chunks.size(), 3u);
  for (int64_t i : up->missing_chunks) {
    // substr stops at the end of the content, so the last chunk is shorter than cs without a
    // special case.
    std::string_view chunk = std::string_view(content).substr(i * cs, cs);
    Error ce = c->UploadChunk(ctx, up->key, i, chunk, Sha256Hex(chunk));
    ASSERT_TRUE(ce.ok()) << ce.Text();
  }
  // A chunk whose checksum does not match is sent twice, then refused.
  std::string_view first = std::string_view(content).substr(0, cs);
  // Chunk 0 was already accepted with the right checksum, so this refusal must not spoil the
  // upload; UploadComplete below still has to succeed.
  EXPECT_TRUE(IsKind(c->UploadChunk(ctx, up->key, 0, first, Sha256Hex("other")),
                     Kind::kChunkChecksum));
  auto done = c->UploadComplete(ctx, up->key, r.sha256, r.mtime_ms);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->name, "big.txt");

  auto empty = c->PutEmpty(ctx, PutEmptyReq{"empty.txt", "", 0, ""});
  ASSERT_TRUE(empty.ok()) << empty.error().Text();

  // The old fingerprint is now out of date, so the full list of items must come back.
  auto t1 = c->SyncTree(ctx, t0->fingerprint);
  ASSERT_TRUE(t1.ok());
  const Item* big = nullptr;
  for (const Item& it : t1->items) {
    // Looked up by the id that UploadComplete returned, so the check does not depend on the name.
    if (it.id == done->file_id) big = &it;
  }
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, r.size);
  EXPECT_EQ(big->sha256, r.sha256);
  EXPECT_EQ(big->parent_id, *folder);
  EXPECT_EQ(big->mtime_ms, r.mtime_ms);

  // Download whole, then resumed from an offset.
  auto link = c->SignedURL(ctx, done->file_id, 600);
  ASSERT_TRUE(link.ok()) << link.error().Text();
  auto d = c->Download(ctx, *link, 0);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->total, r.size);
  auto all = ReadAll(*d->body, content.size(), nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, content);
  auto part = c->Download(ctx, *link, cs + 100);
  ASSERT_TRUE(part.ok()) << part.error().Text();
  // total is the size of the whole file, not of the part that was asked for.
  EXPECT_EQ(part->total, r.size);
  EXPECT_EQ(*ReadAll(*part->body, content.size(), nullptr), content.substr(cs + 100));
  // Ten bytes past the end: the server's own code must still be readable from the error.
  auto past = c->Download(ctx, *link, r.size + 10);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(AsFailure(past.error())->server_code, "bad_range");
  std::string tampered = *link;
  // Picks a character that surely differs from the last one, so the link is always altered. The
  // client reports such a link with the same kind as an expired one.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto expired = c->Download(ctx, tampered, 0);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsKind(expired.error(), Kind::kSignatureExpired));

  ASSERT_TRUE(c->Rename(ctx, *folder, "Documents").ok());
  auto sub = c->CreateFolder(ctx, "Sub", "");
  ASSERT_TRUE(sub.ok());
  // Puts the empty file into the folder that is deleted below, while the big file stays in the
  // other folder.
  ASSERT_TRUE(c->Move(ctx, {empty->file_id}, *sub).ok());
  EXPECT_TRUE(IsKind(c->Rename(ctx, "999999999", "x"), Kind::kNotFound));

  // One real id and one unknown id in a single call: the call succeeds and sorts them into deleted
  // and missing.
  auto del = c->SyncDelete(ctx, {*sub, "999999999"});
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(del->deleted, std::vector<std::string>{*sub});
  EXPECT_EQ(del->missing, std::vector<std::string>{"999999999"});

  auto si = c->StorageInfo(ctx);
  ASSERT_TRUE(si.ok());
  EXPECT_EQ(si->workspace_id, acct->workspace_id);
  // The big file was not in the deleted folder, so its size must still be counted.
  EXPECT_GE(si->used, r.size);

  auto freed = c->SyncTrashFree(ctx, 1);
  ASSERT_TRUE(freed.ok()) << freed.error().Text();

  auto gone = c->UploadChunk(ctx, "up_nope", 0, "x", "");
  EXPECT_TRUE(IsKind(gone, Kind::kUploadGone)) << gone.Text();

  ASSERT_TRUE(c->Logout(ctx).ok());
  // The same client still sends the old token, which the server must now refuse.
  EXPECT_TRUE(IsKind(c->SyncTree(ctx, "").error(), Kind::kUnauthorized));

  // No token, no authorization value and no query string reached the log.
  std::lock_guard<std::mutex> g(mu_);
  // Without this the loop below would pass on an empty log.
  ASSERT_FALSE(logs_.empty());
  auto u = ParseURL(*link);
  for (const std::string& l : logs_) {
    SCOPED_TRACE(l);
    EXPECT_EQ(l.find(acct->token), std::string::npos);
    // Also looks for the token without its first four characters, so that a line which drops only
    // the prefix is caught.
    EXPECT_EQ(l.find(acct->token.substr(4)), std::string::npos);
    EXPECT_EQ(l.find("Bearer"), std::string::npos);
    // The query string of the signed link is what lets it be used, so it must stay out of the log
    // like the token.
    EXPECT_EQ(l.find(u->raw_query), std::string::npos);
    EXPECT_EQ(l.find(up->key), std::string::npos);
  }
}

// Two failing answers fit within the client's three retries, so the call must succeed in the end
// and log exactly two retry lines.
TEST_F(LocalServerTest, ServerFaultsAreRetried) {
  auto acct = server_->CreateUser("", -1, true);
  ASSERT_TRUE(acct.ok());
  ASSERT_TRUE(server_->SetFault("storage_info:500*2").ok());
  auto c = client(acct->token);
  auto si = c->StorageInfo(Context::Background());
  (void)server_->ClearFaults();
  ASSERT_TRUE(si.ok()) << si.error().Text();
  int retries = 0;
  std::lock_guard<std::mutex> g(mu_);
  // HasPrefix gives a bool, which adds one for each matching line.
  for (const auto& l : logs_) retries += HasPrefix(l, "retry storage_info in ");
  EXPECT_EQ(retries, 2);
}

// When the server acts on a request and then closes its kept-alive
// connection without an answer, the transport must not send the request
// again by itself: every attempt is one request, and the server's count of
// requests equals the attempts the retry rules made.
TEST_F(LocalServerTest, NoRequestIsSentTwiceBehindTheRetryLoop) {
  auto acct = server_->CreateUser("", -1, true);
  ASSERT_TRUE(acct.ok()) << acct.error().Text();
  Context ctx = Context::Background();
  const std::string ws = acct->workspace_id;
  // Asks the server itself whether a path exists, so the check does not rest on the client under
  // test. It is also false when the tree cannot be read.
  auto made = [&](const std::string& path) {
    auto t = server_->Tree(ws);
    return t.ok() && t->Find(path) != nullptr;
  };
  // f.txt stays in place for the link and download cases; g.txt is renamed, moved and deleted by
  // the cases in turn.
  auto file = server_->PutFile(ws, "f.txt", "content");
  ASSERT_TRUE(file.ok());
  auto other = server_->PutFile(ws, "g.txt", "more");
  ASSERT_TRUE(other.ok());
  auto dir = server_->MakeFolder(ws, "Dir");
  ASSERT_TRUE(dir.ok());

  auto c = client(acct->token, ws);
  // Counts the waits between attempts, which is one for each retry the client decides on.
  int sleeps = 0;
  {
    HTTPOptions o;
    o.client.transport = NewPlatformTransport();
    o.base = server_->url();
    o.token = std::make_shared<StaticToken>(acct->token);
    o.workspace_id = ws;
    o.max_retries = 3;
    o.sleep = [&](const Context&, std::chrono::nanoseconds) {
      sleeps++;
      return Error();
    };
    // Replaces the first client with one whose sleep callback counts. The lambdas below capture c
    // by reference, so they use this one.
    c = std::move(*New(std::move(o)));
  }
  // Opens an upload for a small file; the cases for chunk, complete and abort need its key before
  // they can make the call they test.
  auto session = [&](const std::string& name, const std::string& content) {
    UploadInitReq r;
    r.name = name;
    r.size = static_cast<int64_t>(content.size());
    r.sha256 = Sha256Hex(content);
    return c->UploadInit(ctx, r);
  };

  // One row per action. The order matters: rename, paste and sync_delete act on the same file, and
  // each check expects the path that the rows before it left behind.
  struct Case {
    const char* action;
    // Whether the client is expected to send the action again after a lost answer. Actions such as
    // create_folder, where a repeat could make a second item, are expected not to be.
    bool retried;
    std::function<Error()> call;
    std::function<void()> check;  // what the server holds afterwards
  } cases[] = {
      {"app_config", true, [&] { return c->AppConfig(ctx).error(); }, nullptr},
      {"mobile_session", true, [&] { return c->Session(ctx).error(); }, nullptr},
      {"storage_info", true, [&] { return c->StorageInfo(ctx).error(); }, nullptr},
      {"sync_tree", true, [&] { return c->SyncTree(ctx, "").error(); }, nullptr},
      {"create_folder", false, [&] { return c->CreateFolder(ctx, "New", "").error(); },
       [&] { EXPECT_TRUE(made("New")); }},
      {"rename", true, [&] { return c->Rename(ctx, *other, "h.txt"); },
       [&] { EXPECT_TRUE(made("h.txt")); }},
      {"paste", true, [&] { return c->Move(ctx, {*other}, *dir); },
       [&] { EXPECT_TRUE(made("Dir/h.txt")); }},
      {"sync_delete", true, [&] { return c->SyncDelete(ctx, {*other}).error(); },
       [&] { EXPECT_FALSE(made("Dir/h.txt")); }},
      {"sync_trash_free", false, [&] { return c->SyncTrashFree(ctx, 1).error(); }, nullptr},
      {"upload_init", true, [&] { return session("u.txt", "upload").error(); }, nullptr},
      {"upload_chunk", true,
       [&] {
         auto s = session("c.txt", "chunk");
         if (!s.ok()) return s.error();
         // Starts the count again after the setup call, so that only waits for the chunk itself
         // are measured.
         sleeps = 0;
         return c->UploadChunk(ctx, s->key, 0, "chunk", Sha256Hex("chunk"));
       },
       nullptr},
      {"upload_complete", false,
       [&] {
         auto s = session("done.txt", "done");
         if (!s.ok()) return s.error();
         // The chunk goes up first and is not the action with the fault, so the lost answer falls
         // on upload_complete alone.
         if (Error e = c->UploadChunk(ctx, s->key, 0, "done", Sha256Hex("done")); !e.ok()) return e;
         return c->UploadComplete(ctx, s->key, Sha256Hex("done"), 0).error();
       },
       [&] {
         // The call reports an error, yet the server had already acted on it, so the file exists.
         EXPECT_TRUE(made("done.txt"));
         // A second request would have produced a numbered copy beside the first file.
         EXPECT_FALSE(made("done (2).txt"));
       }},
      {"upload_abort", true,
       [&] {
         auto s = session("a.txt", "abort");
         if (!s.ok()) return s.error();
         return c->UploadAbort(ctx, s->key);
       },
       nullptr},
      {"sync_put_empty", false, [&] { return c->PutEmpty(ctx, PutEmptyReq{"e.txt", "", 0, ""}).error(); },
       [&] {
         EXPECT_TRUE(made("e.txt"));
         // As with upload_complete, a numbered copy would show that the request was sent twice.
         EXPECT_FALSE(made("e (2).txt"));
       }},
      {"mobile_signed_url", true, [&] { return c->SignedURL(ctx, *file, 600).error(); }, nullptr},
      {"download", false,
       [&] {
         auto link = c->SignedURL(ctx, *file, 600);
         if (!link.ok()) return link.error();
         auto d = c->Download(ctx, *link, 0);
         if (!d.ok()) return d.error();
         // The lost connection may show up in Download or only while the body is read; either
         // error is returned as the result of the case.
         auto all = ReadAll(*d->body, 1000, nullptr);
         return all.ok() ? Error() : all.error();
       },
       nullptr},
  };
  // Reads the server's own tally for an action: 0 if it has none yet, -1 if the tally cannot be
  // fetched.
  auto count = [&](const std::string& action) -> int64_t {
    auto r = server_->Admin("requests");
    if (!r.ok()) return -1;
    return (*r)["requests"].value(action, int64_t{0});
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action);
    // A call first, so that the next one goes out on a kept-alive connection.
    ASSERT_TRUE(c->StorageInfo(ctx).ok());
    // Set only after the warm-up call, which in the storage_info case is the very action the fault
    // names.
    ASSERT_TRUE(server_->SetFault(std::string(k.action) + ":drop_reused").ok());
    // The tally runs on across cases and includes the warm-up calls, so only the difference is
    // meaningful.
    int64_t before = count(k.action);
    sleeps = 0;
    Error e = k.call();
    // Counts the requests that arrived for this case: the dropped one and any that followed it.
    int64_t sent = count(k.action) - before;
    (void)server_->ClearFaults();
    if (k.retried) {
      EXPECT_TRUE(e.ok()) << e.Text();
      // Needed beside the request count: a resend inside the transport could also give two
      // requests, but with no sleep between them.
      EXPECT_EQ(sleeps, 1) << "one retry after the dropped attempt";
      EXPECT_EQ(sent, 2);
    } else {
      // The lost answer must reach the caller as a network error, since the client cannot know
      // whether the server acted.
      EXPECT_TRUE(IsKind(e, Kind::kNetwork)) << e.Text();
      EXPECT_EQ(sleeps, 0);
      EXPECT_EQ(sent, 1);
    }
    // Runs after the faults are cleared, so it sees the settled state of the server.
    if (k.check) k.check();
  }
  // Signing out last: the token is spent afterwards.
  ASSERT_TRUE(c->StorageInfo(ctx).ok());
  // Kept out of the table because the warm-up call of a later row would need a valid token.
  ASSERT_TRUE(server_->SetFault("mobile_logout:drop_reused").ok());
  int64_t before = count("mobile_logout");
  sleeps = 0;
  // Success is required although the server had already acted on the first, unanswered request.
  EXPECT_TRUE(c->Logout(ctx).ok());
  EXPECT_EQ(count("mobile_logout") - before, 2);
  EXPECT_EQ(sleeps, 1);
  (void)server_->ClearFaults();
}

// A body the server cuts short is an error, never a complete answer: whole
// and from an offset.
TEST_F(LocalServerTest, TruncatedDownloadIsAnError) {
  auto acct = server_->CreateUser("", -1, true);
  ASSERT_TRUE(acct.ok());
  std::string content(5000, 'x');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
  auto id = server_->PutFile(acct->workspace_id, "t.bin", content);
  ASSERT_TRUE(id.ok());
  auto c = client(acct->token, acct->workspace_id);
  Context ctx = Context::Background();
  struct Case {
    const char* name;
    int64_t offset;
    // Both cuts are shorter than what was asked for: 2500 of 5000 bytes, and 1000 of the 3000 that
    // remain after offset 2000.
    int cut;
  } cases[] = {{"whole", 0, 2500}, {"range", 2000, 1000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto link = c->SignedURL(ctx, *id, 600);
    ASSERT_TRUE(link.ok());
    // Set after the link is signed and cleared as soon as Download returns, so it covers just that
    // one request.
    ASSERT_TRUE(server_->SetFault(StrFormat("download:truncate=%d", k.cut)).ok());
    auto d = c->Download(ctx, *link, k.offset);
    (void)server_->ClearFaults();
    if (!d.ok()) continue;  // cut before the headers were read: also an error
    auto all = ReadAll(*d->body, content.size(), nullptr);
    EXPECT_FALSE(all.ok()) << "read " << (all.ok() ? all->size() : 0) << " bytes as complete";
  }
}

TEST_F(LocalServerTest, PairingSignIn) {
  auto acct = server_->CreateUser();
  ASSERT_TRUE(acct.ok());
  // The lower-case code, with spaces around it below, must be accepted like the form the server
  // issued.
  std::string code = AsciiLower(acct->pairing_code);
  auto r = PairingSignIn(Context::Background(), server_->url(), "  " + code + " ", "Test PC",
                         HTTPClient{NewPlatformTransport()}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(HasPrefix(r->access_token, "pfx_"));
  EXPECT_EQ(r->workspace_id, acct->workspace_id);
  EXPECT_EQ(r->user_email, acct->email);
  EXPECT_EQ(r->device_name, "Test PC");
  // Single use; a used or unknown code is told as a sentence, the server's
  // own record kept below it.
  for (const std::string& bad : {code, std::string("ZZZZZZZZ")}) {
    SCOPED_TRACE(bad);
    auto again = PairingSignIn(Context::Background(), server_->url(), bad, "",
                               HTTPClient{NewPlatformTransport()}, nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(),
              "that pairing code has already been used or has expired. Get a new code and try "
              "again.");
    EXPECT_TRUE(IsKind(again.error(), Kind::kRejected));
  }
}

TEST_F(LocalServerTest, BrowserSignIn) {
  auto acct = server_->CreateUser();
  ASSERT_TRUE(acct.ok());
  // Names the account that the authorize page signs in, so the page can redirect without anyone
  // filling in a form.
  ASSERT_TRUE(server_->SetSettings(Json{{"authorize_user", acct->user_id}}).ok());
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = server_->url();
  o.device_name = "Browser PC";
  // Called by SignIn in place of opening a real browser. Each step returns its own error text, so
  // a failure shows which hop broke.
  o.open_browser = [&](const std::string& addr) {
    // The test plays the browser: the one-time local address sends it to
    // the service's page, which redirects to the loopback callback, which
    // the browser then visits.
    auto s = ParseURL(fsx::testing::LaunchFileAddress(addr));
    if (!s.ok()) return Error::New("bad start address");
    // The host is fixed to the loopback address; only the port comes from the parsed address.
    // httplib does not follow redirects unless told to, so each Location can be read and checked
    // here.
    httplib::Client start("127.0.0.1", std::stoi(s->Port()));
    auto hop = start.Get(s->RequestURI().c_str());
    if (!hop || hop->status != 303) return Error::New("the start address did not redirect");
    auto u = ParseURL(hop->get_header_value("Location"));
    if (!u.ok()) return Error::New("bad authorize address");
    httplib::Client svc("127.0.0.1", std::stoi(u->Port()));
    auto page = svc.Get(u->RequestURI().c_str());
    // Accepts any 3xx status: 302 / 100 is 3. An empty result means that no answer came at all.
    if (!page || page->status / 100 != 3) return Error::New("the authorize page did not redirect");
    auto cb = ParseURL(page->get_header_value("Location"));
    if (!cb.ok()) return Error::New("bad callback address");
    httplib::Client local("127.0.0.1", std::stoi(cb->Port()));
    // This visit delivers the outcome of the authorize page to the listener that SignIn is waiting
    // on.
    auto res = local.Get(cb->RequestURI().c_str());
    if (!res || res->status != 200) return Error::New("the callback failed");
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(HasPrefix(r->access_token, "pfx_"));
  EXPECT_EQ(r->workspace_id, acct->workspace_id);
  EXPECT_EQ(r->device_name, "Browser PC");
}

}  // namespace
}  // namespace pellix::api
