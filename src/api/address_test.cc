/*
 * Checks the address rule in tables, at three levels: on parsed URLs, on bare hosts, and on text
 * as a user types it. An empty expected text stands for acceptance.
 */
#include "api/address.h"

#include <gtest/gtest.h>

namespace pellix::api {
namespace {

// Expected for http to a host that is not loopback; kShort is for any scheme other than http and
// https. Both keep the "api: " prefix.
constexpr const char* kLong =
    "api: the server address must start with https:// (plain http is only "
    "allowed for a server on this computer)";
constexpr const char* kShort = "api: the server address must start with https://";

TEST(AddressTest, BaseURLRule) {
  struct Case {
    const char* url;
    const char* want;  // empty: accepted
  } cases[] = {
      {"https://files.example.com", ""},
      {"HTTP://LOCALHOST:8080/", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://[::1]:9/", ""},
      {"http://app.localhost/", ""},
      {"http://files.example.com/", kLong},
      {"http://localhost.example.com/", kLong},
      {"ftp://files.example.com/", kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    Error e = checkBaseURL(*u);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// The false rows hold near misses: "127.1" and "0127.0.0.1" resemble loopback addresses but must
// be refused, and "localhost.example.com" merely starts with the right name.
TEST(AddressTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST", true},
      {"app.localhost", true},      {"[::1]", true},
      {"::1", true},                {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},   {"127.8.9.10", true},
      {"127.0.0.1", true},          {"localhost.example.com", false},
      {"128.0.0.1", false},         {"::2", false},
      {"0127.0.0.1", false},        {"127.1", false},
      {"", false},                  {"example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.want);
  }
}

// The texts are spelled out here because CheckServerURL drops the prefix that kLong and kShort
// carry.
TEST(AddressTest, CheckServerURL) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "that is not a usable server address: "},
      {"files.example.com", "that is not a usable server address: files.example.com"},
      {"http://files.example.com",
       "the server address must start with https:// (plain http is only allowed "
       "for a server on this computer)"},
      {"ftp://x.example", "the server address must start with https://"},
      {"https://files.example.com/", ""},
      {"http://127.0.0.1:8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckServerURL(c.text).Text(), c.want);
  }
}

}  // namespace
}  // namespace pellix::api
