// Decoding of answers: the envelope and text cleaning, wait hints, the
// streamed tree and its items, and the other action results.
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

// Checks the text helpers first and then how a Failure words itself. The strings are compared
// exactly, so a change of wording must be made here too.
TEST(HTTPTest, EnvelopeAndTextCleaning) {
  EXPECT_EQ(cleanText("  a \t\n b  ", 200), "a b");
  EXPECT_EQ(cleanText("abcd", 3), "abc\u2026");
  // The ellipsis comes on top of the limit, and a space at the cut stays.
  EXPECT_EQ(cleanText("ab cd", 3), "ab \u2026");
  // The direction override, the invalid byte and the zero-width space vanish without leaving a
  // gap.
  EXPECT_EQ(cleanText("a\u202eb\xff\u200bc", 200), "abc");
  EXPECT_EQ(CleanServerCode("no such-file.x_y/\u00e9!"), "nosuch-file.x_y");
  EXPECT_EQ(CleanServerName("a/b\\c"), "abc");
  EXPECT_EQ(snippet("  <html>"), "the server returned a web page instead of data");
  // Only the query is replaced; the closing quote and the reason after it must survive.
  EXPECT_EQ(redactErr(Error::New("Get \"https://x/y?sig=abc\": refused")),
            "Get \"https://x/y?\u2026\": refused");
  // Every query string, not only the first.
  EXPECT_EQ(redactErr(Error::New("https://x/y?sig=abc -> https://x/z?sig=def")),
            "https://x/y?\u2026 -> https://x/z?\u2026");
  // Unlike redactErr, this also drops the user info and the fragment, and leaves no mark where the
  // query was.
  EXPECT_EQ(RedactURL("https://u:p@x/y?sig=1#f"), "https://x/y");
  EXPECT_EQ(RedactURL("http://a b/"), "(unparseable url)");

  // Filled in two steps: without a message UserMessage falls back to a fixed sentence, and with
  // one it returns that message.
  Failure f;
  f.kind = Kind::kBusy;
  f.action = "sync_tree";
  f.http = 429;
  EXPECT_EQ(f.Text(), "busy (sync_tree) http=429");
  EXPECT_EQ(f.UserMessage(), "The server is busy. Will try again shortly.");
  f.message = "slow down";
  f.server_code = "rate";
  f.cause = Error::New("x");
  EXPECT_EQ(f.Text(), "busy (sync_tree) http=429 code=rate: slow down: x");
  EXPECT_EQ(f.UserMessage(), "slow down");
  // Wrapping must not hide the Failure: both checks have to find it further down the chain.
  Error wrapped = Error::Wrap(ToError(f), "pass");
  EXPECT_TRUE(IsKind(wrapped, Kind::kBusy));
  EXPECT_TRUE(IsTransient(wrapped));
}

TEST(HTTPTest, RetryAfterForms) {
  const int64_t now = 784111777 - 10;  // ten seconds before the date below
  struct Case {
    const char* header;
    int64_t want_ms;
  } cases[] = {
      {" 7 ", 7000},
      {"0", 0},
      {"-3", 0},
      {"99999", 3600000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10000},
      {"Sun Nov  6 08:49:37 1994", 10000},
      {"Sun, 06 Nov 1994 08:49:17 GMT", 0},  // in the past
      {"soon", 0},
  };
  // Dates are measured against the fixed `now`, not the clock: 08:49:37 lies 10 seconds ahead and
  // gives 10000, while 08:49:17 lies 10 seconds behind and gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseRetryAfter(c.header, now).count(), c.want_ms);
  }
}

TEST(HTTPTest, SyncTreeDecodesAndSendsKnown) {
  Harness h(0);
  // The first item has four fields with ids as texts, the second eight with ids as numbers. Both
  // must give the same id texts.
  h.srv.Push({200,
              R"({"success":true,"workspace_id":12,"fingerprint":"fp2","server_time":"1700000000",
                  "trash_id":"t","items":[["42","7","d","Docs"],
                  [42,7,"f","a.txt",10,1700000000123,")" +
                  std::string(64, 'A') + R"(",5]]})",
              {}});
  auto t = h.client->SyncTree(Context::Background(), "fp1");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->workspace_id, "12");
  EXPECT_EQ(t->fingerprint, "fp2");
  EXPECT_EQ(t->server_time, 1700000000);
  EXPECT_EQ(t->trash_id, "t");
  ASSERT_EQ(t->items.size(), 2u);
  // Fields missing from a short item read as zero or empty.
  EXPECT_EQ(t->items[0], (Item{"42", "7", ItemType::kFolder, "Docs", 0, 0, "", 0}));
  // The hash arrives in capitals and is expected in lower case.
  EXPECT_EQ(t->items[1],
            (Item{"42", "7", ItemType::kFile, "a.txt", 10, 1700000000123, std::string(64, 'a'), 5}));
  EXPECT_EQ(h.srv.seen()[0].body, "action=sync_tree&known=fp1");

  // Type letters are case-sensitive: "d" is a folder and "D" is unknown. One bad item fails the
  // whole answer.
  h.srv.Push({200, R"({"success":true,"items":[["1","","D","x"]]})", {}});
  auto bad = h.client->SyncTree(Context::Background(), "");
  const Failure* f = AsFailure(bad.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kBadResponse);
  // The message stays general, while the cause keeps the exact detail.
  EXPECT_EQ(f->message, "the server's answer could not be understood");
  EXPECT_EQ(f->cause.Text(), "sync_tree item has an unknown type \"D\"");
}

// Tree answers may be far larger than other answers: the local scan takes
// 2,000,000 entries, and 64 MiB holds only about 485,000 items.
TEST(HTTPTest, AnswerSizeLimits) {
  std::string items;
  // Each item takes 60 bytes, so passing 64 MiB needs about 1,118,000 of them; the count expected
  // below relies on this.
  const std::string item = R"(["100000","99999","f","a file name of some length.txt",1,2],)";
  while (items.size() < kMaxAnswerBytes + 1024) items += item;
  // Removes the last comma, which would make the list invalid JSON.
  items.pop_back();
  std::string big = R"({"success":true,"items":[)" + items + "]}";
  Harness h(0);
  h.srv.Push({200, big, {}});
  auto t = h.client->SyncTree(Context::Background(), "");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_GT(t->items.size(), 1000000u);
  // The same bytes must be refused as a session answer, which shows that the limit depends on the
  // action.
  h.srv.Push({200, big, {}});
  auto s = h.client->Session(Context::Background());
  ASSERT_FALSE(s.ok());
  const Failure* f = AsFailure(s.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kBadResponse);
  EXPECT_EQ(f->message, "the server's answer was too large to read");
  EXPECT_NE(std::find(h.logs.begin(), h.logs.end(),
                      "mobile_session: the answer was longer than 67108864 bytes and was thrown away"),
            h.logs.end());
}

// An empty err means the item must decode, and then its sha is compared. The first three rows
// carry hashes of 3 characters, 63 hex digits and 64 characters with a "g"; each is dropped
// without failing the item.
TEST(DecodeTest, Items) {
  struct Case {
    const char* json;
    const char* err;
    const char* sha;
  } cases[] = {
      {R"(["1","","f","n",1,2,"abc"])", "", ""},
      {R"(["1","","f","n",1,2,")" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde" R"("])", "", ""},
      {R"(["1","","f","n",1,2,")" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg" R"("])", "", ""},
      {R"(["1","","f"])", "sync_tree item has fewer than 4 fields", ""},
      {R"(["","","f","n"])", "sync_tree item has an empty id", ""},
      {R"(["1","","x\"y","n"])", "sync_tree item has an unknown type \"x\\\"y\"", ""},
      {R"({"id":1})", "sync_tree item is not a list of fields", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto it = DecodeItem(c.json);
    if (*c.err) {
      ASSERT_FALSE(it.ok());
      EXPECT_EQ(it.error().Text(), c.err);
    } else {
      ASSERT_TRUE(it.ok()) << it.error().Text();
      EXPECT_EQ(it->sha256, c.sha);
    }
  }
  // An invalid byte in a name is replaced by U+FFFD and the item is kept.
  auto bad_utf8 = DecodeItem("[\"1\",\"\",\"f\",\"a\xff\"]");
  ASSERT_TRUE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8->name, "a\uFFFD");
  EXPECT_EQ(flexNumberText(" \"5.9\" "), 5);
  EXPECT_EQ(flexNumberText("-5.9"), -5);
  EXPECT_EQ(flexNumberText("null"), 0);
  EXPECT_EQ(flexNumberText("x"), 0);
  // Thirteen digits lie above the upper bound for seconds, so a time in milliseconds gives 0.
  EXPECT_EQ(parseServerTime("1700000000000"), 0);
  // This and the next three texts name the same moment, 11:00:00 UTC, by offset with and without
  // colon, without a zone, and with a fraction that is dropped.
  EXPECT_EQ(parseServerTime("\"2025-03-01T12:00:00+01:00\""), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01T12:00:00+0100"), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01 11:00:00"), 1740826800);
  EXPECT_EQ(parseServerTime("2025-03-01T11:00:00.5Z"), 1740826800);
}

TEST(HTTPTest, SessionStorageAndDelete) {
  Harness h;
  // The id is a number, the email is padded, and both name and current_workspace_id are missing,
  // so the fallbacks have to fill them.
  h.srv.Push({200, R"({"success":true,"user":{"id":5,"email":" a@b ","first_name":"Ann","last_name":"Lee"},
      "workspaces":[{"id":"w1","current":false},{"id":"w2","current":true,"used":"10"}]})", {}});
  auto s = h.client->Session(Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->user.id, "5");
  EXPECT_EQ(s->user.email, "a@b");
  EXPECT_EQ(s->user.name, "Ann Lee");
  EXPECT_EQ(s->current_workspace_id, "w2");
  EXPECT_EQ(s->workspaces[1].used, 10);

  // The workspace limit of 0 must give way to the top-level quota, and the missing workspace usage
  // to the top-level 5, leaving 1000 - 5 = 995 free.
  h.srv.Push({200, R"({"success":true,"workspace":{"id":"w","limit":0},"used":5,"quota":1000})", {}});
  auto si = h.client->StorageInfo(Context::Background());
  ASSERT_TRUE(si.ok());

  EXPECT_EQ(si->quota, 1000);
  EXPECT_EQ(si->used, 5);
  EXPECT_EQ(si->Free(), 995);
  // With no quota known, Free gives -1, which cannot be mistaken for a full store.
  EXPECT_EQ(api::StorageInfo{}.Free(), -1);

  // One id above the limit. The request count staying at 2 shows that the call fails before
  // anything is sent.
  std::vector<std::string> ids(501, "x");
  auto d = h.client->SyncDelete(Context::Background(), ids);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(AsFailure(d.error())->message, "too many ids in one call");
  EXPECT_EQ(h.srv.seen().size(), 2u);
  ids.resize(500);
  // The empty id is dropped, the number becomes its text, and a null list is accepted.
  h.srv.Push({200, R"({"success":true,"deleted":["a","",3],"missing":null})", {}});
  d = h.client->SyncDelete(Context::Background(), ids);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->deleted, (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(h.srv.seen().size(), 3u);
}

TEST(HTTPTest, AppConfigStrict) {
  Harness h(0);
  // Keys left out, such as auth or the large chunk size, are no error.
  h.srv.Push({200, R"({"success":true,"api_version":2,"min_app_version":{"desktop":"1.0.0"},
      "upload":{"max_file_size":100,"blocked_extensions":[".exe"],"chunk_sizes":{"default":65536}},
      "links":{"help":"https://x"}})", {}});
  auto c = h.client->AppConfig(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->api_version, 2);
  EXPECT_EQ(c->min_versions.desktop, "1.0.0");
  EXPECT_EQ(c->upload.max_file_size, 100);
  EXPECT_EQ(c->upload.blocked_extensions, std::vector<std::string>{".exe"});
  EXPECT_EQ(c->links.at("help"), "https://x");

  // The lenient decoders would read a quoted number as 2; here it must be refused.
  h.srv.Push({200, R"({"success":true,"api_version":"2"})", {}});
  auto bad = h.client->AppConfig(Context::Background());
  EXPECT_TRUE(IsKind(bad.error(), Kind::kBadResponse));
}

}  // namespace
}  // namespace pellix::api
