/*
 * Runs the JSON field readers over small literal objects. The cases check which values are
 * accepted and that the output variable changes only when a present, non-null field is read
 * successfully.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(JsonFields, IntegersAreNeverWrappedOrCut) {
  Json j = Json::parse(R"({"big": 18446744073709551615, "max": 9223372036854775807,
      "neg": -5, "over_int": 2147483648, "text": "5", "real": 1.5, "none": null})");
  struct Case {
    const char* name;
    const char* key;
    bool ok;
    // What v must hold afterwards. It starts at 7, so 7 means the reader did not write.
    int64_t want;
  } cases[] = {
      {"2^64-1 does not fit", "big", false, 7},
      {"int64 max fits", "max", true, INT64_MAX},
      {"negative", "neg", true, -5},
      {"a string is not an integer", "text", false, 7},
      {"a fraction is not an integer", "real", false, 7},
      {"null leaves the value", "none", true, 7},
      {"missing leaves the value", "missing", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t v = 7;
    Error err = ReadJsonInt(j, c.key, &v);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    EXPECT_EQ(v, c.want);
  }
  int small = 3;
  // 2147483648 is one above the largest 32-bit int. It parses as unsigned, so the unsigned branch
  // refuses it.
  EXPECT_EQ(ReadJsonInt(j, "over_int", &small).Text(), "json field \"over_int\" is not an integer in range");
  EXPECT_EQ(small, 3);
  uint32_t u = 3;
  // -5 takes the signed branch and falls below the uint32_t minimum of 0.
  EXPECT_FALSE(ReadJsonInt(j, "neg", &u).ok());
  EXPECT_EQ(u, 3u);
}

TEST(JsonFields, TextsFlagsAndLists) {
  Json j = Json::parse(R"({"s": "x", "b": true, "l": ["a", "b"], "bad": ["a", 1], "n": 1})");
  std::string s;
  bool b = false;
  std::vector<std::string> l;
  EXPECT_TRUE(ReadJsonString(j, "s", &s).ok());
  EXPECT_TRUE(ReadJsonBool(j, "b", &b).ok());
  EXPECT_TRUE(ReadJsonStrings(j, "l", &l).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadJsonString(j, "n", &s).Text(), "json field \"n\" is not a string");
  EXPECT_FALSE(ReadJsonBool(j, "s", &b).ok());
  // One wrong element fails the whole list, even though "a" before it was good.
  EXPECT_FALSE(ReadJsonStrings(j, "bad", &l).ok());
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));  // untouched on failure
}

}  // namespace
}  // namespace pellix
