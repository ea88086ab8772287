/*
 * Checks the text helpers with tables of inputs and expected results, plus a few single calls. The
 * tables lean on the edges: zero and negative durations, embedded NULs, and UTF-8 that is
 * overlong, truncated or out of range.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

using namespace std::chrono_literals;

TEST(Text, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {250ms, "250ms"},      {1500ms, "1.5s"},     {2min, "2m0s"},
      {15min, "15m0s"},    {1h, "1h0m0s"},        {5s, "5s"},           {90s, "1m30s"},
      {1h + 1ms, "1h0m0.001s"}, {1500us, "1.5ms"}, {1us, "1\xC2\xB5s"}, {7ns, "7ns"},
      {-5s, "-5s"},        {300s, "5m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Text, Quote) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps its full
    // length of 5.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},       // printable UTF-8 stays
      {"\xE2\x80\xA8", "\"\\u2028\""},          // line separator is escaped
      {"bad\xff", "\"bad\\xff\""},              // invalid byte
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Text, UTF8ValidityAndCounting) {
  struct Case {
    std::string in;
    bool valid;
    // A failed decode consumes one byte and the continuation bytes after it fail in turn, so F4 90
    // 80 80 counts as 4.
    size_t runes;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC3\xBC", true, 1},
      {"\xEF\xBF\xBD", true, 1},       // a real U+FFFD
      {"\xC0\xAF", false, 2},          // overlong
      {"\xED\xA0\x80", false, 3},      // surrogate
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xE2\x82", false, 2},          // truncated
  };
  for (const auto& c : cases) {
    // Quoted because some inputs are not valid UTF-8 and would garble the trace.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(RuneCount(c.in), c.runes);
  }
}

TEST(Text, Helpers) {
  EXPECT_EQ(StrFormat("%s=%d", "n", 42), "n=42");
  // 1000 characters exceed the 256-byte stack buffer, which forces the second formatting pass.
  EXPECT_EQ(StrFormat("%s", std::string(1000, 'x').c_str()).size(), 1000u);
  EXPECT_EQ(UpperFirst("could not open"), "Could not open");
  EXPECT_EQ(UpperFirst(""), "");
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
  EXPECT_EQ(AsciiLower("HeLLo\xC3\x9C"), "hello\xC3\x9C");
}

}  // namespace
}  // namespace pellix
