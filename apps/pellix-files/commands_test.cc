/*
 * Checks two lookups the console program relies on: how text is percent-encoded for a query, byte
 * by byte, and which exact names find a command.
 */
#include "commands.h"

#include <gtest/gtest.h>

namespace pellix::cli {
namespace {

TEST(QueryEscapeTest, Bytes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a b/\xC3\xBC", "a%20b%2F%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.want);
  }
}

TEST(CommandTableTest, ExactLowerCaseNames) {
  for (const char* name : {"run", "signin", "signout", "status", "sync", "pause", "resume",
                           "quit", "holds", "select", "deselect", "problems", "activity",
                           "folders", "where"}) {
    SCOPED_TRACE(name);
    const Command* c = findCommand(name);
    // A fatal assertion, since the next line reads through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, name);
  }
  // Matching is case-sensitive, and unknown or empty names give null.
  EXPECT_EQ(findCommand("Status"), nullptr);
  EXPECT_EQ(findCommand("help"), nullptr);
  EXPECT_EQ(findCommand(""), nullptr);
}

}  // namespace
}  // namespace pellix::cli
