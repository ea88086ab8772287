// Uploads and downloads against the scripted server: session checks, the
// chunk loop, the download status table and redirects.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "api/auth.h"
#include "api/http_internal.h"
#include "api/http_test_util.h"
#include "api/text.h"
#include "base/crypto.h"
#include "base/text.h"
#include "testsupport/loopback_server.h"
#include "version/version.h"

namespace pellix::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::Harness;
using testing::Reply;
using testing::Seen;
using testing::ScriptServer;

// Each row gives a chunk size, a chunk count, a file size, the missing list and the message
// wanted; an empty message means the session is accepted. The rows sit on both sides of each chunk
// size limit: 65535 is refused and 65536 accepted, 67108864 accepted and 67108865 refused.
TEST(UploadTest, SessionChecks) {
  struct Case {
    int64_t chunk, total, size;
    std::vector<int64_t> missing;
    const char* want;
  } cases[] = {
      {65535, 0, 10, {}, "the server asked for an unusable chunk size"},
      {65536, 1, 10, {0}, ""},
      {67108864, 0, 10, {}, ""},
      {67108865, 0, 10, {}, "the server asked for an unusable chunk size"},
      {65536, 1, 10, {1}, "the server asked for a chunk this file does not have"},
      {65536, 2, 10, {}, "the server asked for more chunks than the file has"},
      {65536, 0, 10, {0, 0}, "the server asked for more chunks than the file has"},
      {65536, 1, 0, {0}, ""},
  };
  for (const Case& c : cases) {
    // Ten bytes at a chunk size of 65536 make one chunk, so index 0 is the only one that may be
    // missing: {1} names a chunk past the end, and {0, 0} lists more entries than there are
    // chunks. The last row shows that an empty file still counts as one chunk.
    UploadSession s;
    s.chunk_size = c.chunk;
    s.total_chunks = c.total;
    s.missing_chunks = c.missing;
    Error e = checkUploadSession(s, c.size);
    const Failure* f = AsFailure(e);
    EXPECT_EQ(f ? f->message : "", c.want);
    if (f) {
      EXPECT_EQ(f->action, "upload_init");
    }
  }
}

TEST(UploadTest, ChunkQueryBodyAndRetries) {
  Harness h(3);
  h.srv.Push({400, R"({"success":false,"error":"chunk_checksum"})", {}});
  h.srv.Push({400, R"({"success":false,"error":"chunk_checksum"})", {}});
  // The explicit length 4 keeps the leading NUL byte, which a plain literal would end at. The key
  // holds a space so that the parameter check below also covers its escaping in the query.
  Error e = h.client->UploadChunk(Context::Background(), "k 1", 3, std::string("\0abc", 4), "ff");
  EXPECT_TRUE(IsKind(e, Kind::kChunkChecksum));
  auto seen = h.srv.seen();
  // Two requests for one call: a chunk reported as damaged is sent once more, and the second such
  // answer is handed to the caller as kChunkChecksum. This resend is separate from the ordinary
  // retries, so no "retry " line may show up in the log.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params.find("index")->second, "3");
  EXPECT_EQ(seen[0].params.find("upload_key")->second, "k 1");
  EXPECT_EQ(seen[0].params.find("sha256")->second, "ff");
  EXPECT_EQ(seen[0].body, std::string("\0abc", 4));
  for (const auto& l : h.logs) EXPECT_FALSE(HasPrefix(l, "retry ")) << l;

  Harness t(2);
  t.srv.Push({500, "{}", {}});
  t.srv.Push({429, R"({"success":false})", {{"Retry-After", "2"}}});
  t.srv.Push({200, R"({"success":true})", {}});
  EXPECT_TRUE(t.client->UploadChunk(Context::Background(), "k", 0, "data", "").ok());
  // Two failures before the success make two waits. The 500 gives no hint and leads to 750 ms; the
  // 429 brings Retry-After, whose 2 seconds are taken as they are.
  EXPECT_EQ(t.waits, (std::vector<nanoseconds>{milliseconds(750), std::chrono::seconds(2)}));

  Harness g(3);
  g.srv.Push({404, R"({"success":false,"message":"upload session not found"})", {}});
  EXPECT_TRUE(IsKind(g.client->UploadChunk(Context::Background(), "k", 0, "d", ""),
                     Kind::kUploadGone));
  // A lost session cannot be cured by sending the chunk again, so the 404 must end the call after
  // a single request.
  EXPECT_EQ(g.srv.seen().size(), 1u);
}

TEST(UploadTest, InitCompleteAndEmpty) {
  // The one harness serves the whole test: replies are used up in the order they were pushed, so
  // each Push belongs to the client call after it.
  Harness h(0);
  // The answer has to agree with the request below: 70000 bytes at 65536 a chunk are one full
  // chunk and one of 4464 bytes, hence a total of 2 and a highest index of 1.
  h.srv.Push({200, R"({"success":true,"upload_key":"K","chunk_size":65536,"total_chunks":2,
      "missing_chunks":[1],"resumed":true})", {}});
  UploadInitReq r;
  r.name = "a.bin";
  r.size = 70000;
  r.sync = true;
  r.mtime_ms = 5;
  auto s = h.client->UploadInit(Context::Background(), r);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->key, "K");
  EXPECT_EQ(s->missing_chunks, std::vector<int64_t>{1});
  EXPECT_TRUE(s->resumed);
  // The whole form is compared as one string, so the fields must come out sorted by name, with
  // sync as 1, and an additional field would fail the test.
  EXPECT_EQ(h.srv.seen()[0].body, "action=upload_init&mtime_ms=5&name=a.bin&size=70000&sync=1");

  // An index of 1.5 must make the whole answer unusable; rounding it would send the wrong chunk.
  h.srv.Push({200, R"({"success":true,"missing_chunks":[1.5],"upload_key":"K","chunk_size":65536})", {}});
  EXPECT_TRUE(IsKind(h.client->UploadInit(Context::Background(), r).error(), Kind::kBadResponse));

  h.srv.Push({200, R"({"success":true,"id":"F9","name":"a/b.bin","replaced":true})", {}});
  auto done = h.client->UploadComplete(Context::Background(), "K", "", 0);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->file_id, "F9");
  // The slash is taken out of the name the server sent, so the result cannot act as a path with a
  // directory in it.
  EXPECT_EQ(done->name, "ab.bin");

  h.srv.Push({200, R"({"success":true})", {}});
  // A success answer without an id is still a failure to the caller, because the new file could
  // not be referred to afterwards.
  auto empty = h.client->PutEmpty(Context::Background(), PutEmptyReq{"e", "", 0, ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(AsFailure(empty.error())->message, "the server did not return a file id");
  EXPECT_EQ(AsFailure(empty.error())->kind, Kind::kUnknown);
}

TEST(DownloadTest, SignedURLRewrite) {
  ScriptServer srv;
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  // The base has a path of its own, so the rows can show both cases: "/dl/x" gets "/files" put in
  // front, while "/files/dl/x" already has it and must not get it twice. Scheme, host and port
  // come from the base, the user and password are dropped, and the query stays.
  o.base = srv.url() + "/files/";
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"https://cdn.example/dl/x?sig=1", srv.url() + "/files/dl/x?sig=1"},
      {"https://u:p@cdn.example/files/dl/x", srv.url() + "/files/dl/x"},
  };
  for (const Case& c : cases) {
    auto r = HTTPInternal::RewriteHost(**h, c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  srv.Push({200, R"({"success":true,"url":"/dl/y?s=2"})", {}});
  auto u = (*h)->SignedURL(Context::Background(), "id1", 0);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(*u, srv.url() + "/files/dl/y?s=2");
  // A lifetime of 0 asks for the default of 3600 seconds. The second call passes 86401, one second
  // more than a day, and gets the same default rather than a value cut to a limit.
  EXPECT_EQ(srv.seen()[0].params.find("ttl")->second, "3600");
  srv.Push({200, R"({"success":true,"url":"/d"})", {}});
  ASSERT_TRUE((*h)->SignedURL(Context::Background(), "id1", 86401).ok());
  EXPECT_EQ(srv.seen()[1].params.find("ttl")->second, "3600");
}

// The 416 row scripts a 200 whose five bytes end long before offset 1000; the test server turns
// that into the range error. "200 at offset" is the other way a resume fails: the full body comes
// back, and using it would put the file's start at byte 1000.
TEST(DownloadTest, StatusTable) {
  struct Case {
    const char* name;
    Reply reply;
    int64_t offset;
    Kind kind;
    const char* code;
    const char* message;
    int64_t total;  // for successes
  } cases[] = {
      {"200", {200, "0123456789", {}}, 0, Kind::kUnknown, "", "", 10},
      {"200 at offset", {200, std::string(2000, 'x'), {}}, 1000, Kind::kUnknown, "no_range",
       "the server does not support resuming this download", 0},
      // The test server cuts the range itself and adds Content-Range.
      {"206", {206, std::string(2000, 'x'), {}}, 1000, Kind::kUnknown, "", "", 2000},
      {"416", {200, "short", {}}, 1000, Kind::kUnknown, "bad_range",
       "the download restarted because the file changed", 0},
      {"401", {401, R"({"error":"sig_old"})", {}}, 0, Kind::kSignatureExpired, "sig_old",
       "the download link expired", 0},
      {"403", {403, "nope", {}}, 0, Kind::kSignatureExpired, "invalid_signature",
       "the download link expired", 0},
      {"404", {404, "", {}}, 0, Kind::kNotFound, "", "the file is no longer on Pellix Files", 0},
      {"410", {410, "", {}}, 0, Kind::kNotFound, "", "the file is no longer on Pellix Files", 0},
      {"429", {429, "", {{"Retry-After", "9"}}}, 0, Kind::kBusy, "", "", 0},
      {"400", {400, "bad thing", {}}, 0, Kind::kBadResponse, "", "bad thing", 0},
      {"503", {503, "oops", {}}, 0, Kind::kServer, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps the request count below at one and stops an unused reply
    // from reaching the next row.
    Harness h;
    h.srv.Push(c.reply);
    auto d = h.client->Download(Context::Background(), h.srv.url() + "/dl/x?sig=1", c.offset);
    // Neither field is enough alone: the 404 row has an empty code too, and the no_range row has
    // kUnknown too. Only rows with both are successes.
    bool success = std::string(c.code).empty() && c.kind == Kind::kUnknown;
    if (success) {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      EXPECT_EQ(d->total, c.total);
      bool big = false;
      auto body = ReadAll(*d->body, 1 << 20, &big);
      ASSERT_TRUE(body.ok());
      // With offset 1000 the body holds the last 1000 bytes, while total above is still the full
      // 2000.
      EXPECT_EQ(*body, c.reply.body.substr(c.offset));
    } else {
      ASSERT_FALSE(d.ok());
      const Failure* f = AsFailure(d.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->action, "download");
      EXPECT_EQ(f->server_code, c.code);
      EXPECT_EQ(f->message, c.message);
      if (c.kind == Kind::kBusy) {
        EXPECT_EQ(f->retry_after, std::chrono::seconds(9));
      }
    }
    auto seen = h.srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    // This stands after both branches, so it holds for refused downloads as well as for successful
    // ones.
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    if (c.offset > 0) {
      EXPECT_EQ(seen[0].headers.find("Range")->second,
                StrFormat("bytes=%lld-", static_cast<long long>(c.offset)));
    }
  }
}

// The arguments after the headers are the length of this answer and the offset it starts at.
// Without a Content-Range, 500 bytes after offset 1000 give 1500; an unknown length of -1 stays -1
// whatever the offset; a total of "*" falls back to the sum, 2 + 0.
TEST(DownloadTest, TotalFromHeaders) {
  EXPECT_EQ(totalFromHeaders({{"Content-Range", "bytes 1000-1999/2000"}}, 1000, 1000), 2000);
  EXPECT_EQ(totalFromHeaders({}, 500, 1000), 1500);
  EXPECT_EQ(totalFromHeaders({}, -1, 1000), -1);
  EXPECT_EQ(totalFromHeaders({{"content-range", "bytes 0-1/*"}}, 2, 0), 2);
}

TEST(DownloadTest, RedirectsFollowPolicy) {
  ScriptServer srv;
  // Four redirects are the most that are followed: /start and /r0 to /r2 each lead on, /r3
  // answers, and that makes five requests.
  for (int i = 0; i < 4; i++) srv.Push({302, "", {{"Location", StrFormat("/r%d", i)}}});
  srv.Push({200, "done", {}});
  HTTPOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = srv.url();
  auto h = New(o);
  ASSERT_TRUE(h.ok());
  auto d = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(srv.seen().size(), 5u);

  // The fifth redirect is one too many. All five replies are used up before the call fails, so the
  // next Push is again the first in line.
  for (int i = 0; i < 5; i++) srv.Push({302, "", {{"Location", StrFormat("/s%d", i)}}});
  auto too_far = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_FALSE(too_far.ok());
  EXPECT_TRUE(IsKind(too_far.error(), Kind::kNetwork));
  EXPECT_NE(too_far.error().Text().find("too many redirects"), std::string::npos);

  srv.Push({302, "", {{"Location", "http://localhost:1/x"}}});
  auto other = (*h)->Download(Context::Background(), srv.url() + "/start", 0);
  ASSERT_FALSE(other.ok());
  // The text must name the host rule and not a failed connection, which shows that the redirect
  // was refused before it was tried.
  EXPECT_NE(other.error().Text().find("a different host"), std::string::npos);
}

}  // namespace
}  // namespace pellix::api
