/*
 * Checks that ParseURL splits addresses as expected, that String() and RequestURI() rebuild them,
 * and that malformed text is refused. Query escaping is tested in both directions.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(URLTest, ParsesParts) {
  auto u = ParseURL("HTTPS://user:pw@Example.COM:8443/a/b%20c?x=1&y=2#frag");
  // ASSERT, not EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  // The scheme alone differs from the input: it is lower-cased, while the host keeps its case and
  // %20 stays escaped.
  EXPECT_EQ(u->String(), "https://user:pw@Example.COM:8443/a/b%20c?x=1&y=2#frag");
  EXPECT_EQ(u->RequestURI(), "/a/b%20c?x=1&y=2");
}

TEST(URLTest, IPv6AndRelative) {
  auto u = ParseURL("http://[::1]:9000");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "9000");
  EXPECT_EQ(u->RequestURI(), "/");

  auto r = ParseURL("/files/setup.exe?v=2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scheme, "");
  EXPECT_EQ(r->host, "");
  EXPECT_EQ(r->path, "/files/setup.exe");
  EXPECT_EQ(r->String(), "/files/setup.exe?v=2");

  auto o = ParseURL("localhost:8080");  // a scheme "localhost" and no host
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->scheme, "localhost");
  EXPECT_EQ(o->host, "");
}

TEST(URLTest, Refusals) {
  // Each entry fails for a different reason, in order: blank in the host, letter in the port,
  // unclosed bracket, control character, empty scheme, bad escape in the path, colon in the first
  // segment.
  const char* bad[] = {
      "http://a b.com/",      "http://host:80x/", "http://[::1/",
      "https://x/\n",         "://x",             "http://x/%zz",
      "1http:x:y",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseURL(b).ok());
  }
}

TEST(URLTest, QueryEscapeRoundTrip) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  auto back = QueryUnescape("a+b%26c%3Dd%2F%C3%A9~");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "a b&c=d/é~");
  EXPECT_FALSE(QueryUnescape("%4").ok());
}

}  // namespace
}  // namespace pellix
