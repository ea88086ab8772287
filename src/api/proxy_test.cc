/*
 * Checks ProxyFor on a table of addresses against one fixed ProxyEnv, then with a NO_PROXY of "*"
 * and with an empty environment, which both give a direct connection.
 */
#include "api/proxy.h"

#include <gtest/gtest.h>

namespace pellix::api {
namespace {

TEST(ProxyTest, Choice) {
  ProxyEnv env;
  env.https_proxy = "proxy.corp:3128";
  env.http_proxy = "http://plain.corp:8080";
  env.no_proxy = " internal.example, .sub.example ,10.0.0.0/8, host.example:8443, [2001:db8::1]";
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://files.example/api", "http://proxy.corp:3128"},
      {"http://files.example/api", "http://plain.corp:8080"},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://sub.example/", "http://proxy.corp:3128"},  // ".sub.example" covers only below
      {"https://x.sub.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "http://proxy.corp:3128"},
      {"https://host.example:8443/", ""},
      {"https://host.example/", "http://proxy.corp:3128"},
      {"https://[2001:db8::1]/", ""},
      {"http://127.0.0.1:9/", ""},  // loopback is never proxied
      {"http://localhost:9/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(ProxyFor(*u, env), c.want);
  }
  env.no_proxy = "*";
  EXPECT_EQ(ProxyFor(*ParseURL("https://files.example/"), env), "");
  EXPECT_EQ(ProxyFor(*ParseURL("https://files.example/"), ProxyEnv{}), "");
}

}  // namespace
}  // namespace pellix::api
