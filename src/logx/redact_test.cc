/*
 * Runs the redactor over a table of inputs and compares each result with the exact text wanted,
 * then checks the shape of the token prefix.
 */
#include "logx/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::logx {
namespace {

TEST(RedactTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A masked header value takes up to two words and is written back after a colon and a space,
  // whatever the separator was. In the last case the header rule takes "Bearer pfx_x" whole, so
  // that token leaves no mask of its own. A repeated prefix is one token, as pfx_abc itself
  // consists of token characters. The Kelvin sign literal is split after \xAA, since the e that
  // follows would be read as another hex digit.
  const Case cases[] = {
      {"plain", "the engine started", "the engine started"},
      {"empty", "", ""},
      {"bearer header", "Authorization: Bearer x1y2", "Authorization: …"},
      {"value and one word", "authorization=abc def, next", "authorization: …, next"},
      {"case kept as written", "AUTHORIZATION:secret", "AUTHORIZATION: …"},
      {"token header", "X-Pellix-Token = abc123; rest", "X-Pellix-Token: …; rest"},
      {"kelvin sign header", "x-pellix-to\xE2\x84\xAA" "en: abc", "x-pellix-to\xE2\x84\xAA" "en: …"},
      {"two values at most", "authorization: a b c", "authorization: … c"},
      {"no value", "authorization: , x", "authorization: , x"},
      {"no separator", "authorization header missing", "authorization header missing"},
      {"word inside a word", "preauthorization:x y", "preauthorization: …"},
      {"two headers", "authorization: a; Authorization: b", "authorization: …; Authorization: …"},
      {"value may hold a colon", "authorization::x", "authorization: …"},
      {"token", "sending pfx_AbC-12_z to the server", "sending pfx_… to the server"},
      {"bare prefix", "pfx_ alone", "pfx_ alone"},
      {"token at end", "token=pfx_a", "token=pfx_…"},
      {"prefix is case sensitive", "PFX_abc", "PFX_abc"},
      {"repeated prefix", "pfx_pfx_abc!", "pfx_…!"},
      {"query", "GET /x?code=1&state=2 done", "GET /x?… done"},
      {"query up to a quote", "open \"https://h/p?token=1\" now", "open \"https://h/p?…\" now"},
      {"query with token", "https://h/cb?t=pfx_abc", "https://h/cb?…"},
      {"lone question mark", "is it up? yes", "is it up? yes"},
      {"two queries", "a?b c?d", "a?… c?…"},
      {"all three", "Authorization: Bearer pfx_x GET /a?b=c pfx_y",
       "Authorization: … GET /a?… pfx_…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(RedactTest, PrefixConstant) {
  // Asserted rather than expected, so that back() never runs on an empty prefix.
  ASSERT_EQ(kTokenPrefix.size(), 4u);
  EXPECT_EQ(kTokenPrefix.back(), '_');
}

}  // namespace
}  // namespace pellix::logx
