// The one-time link as the tray hands it over: inside a local launch file,
// whose navigation browsers mark cross-site. The link is taken from there
// only as the whole window's navigation, and the page then follows from a
// hop of the server's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>

#include "trayui/server.h"
#include "trayui/testing/fake_backend.h"

namespace pellix::trayui {
namespace {

TEST(LaunchLinkTest, CrossSiteOnlyAsTheWindowsNavigationToALink) {
  testing::FakeBackend backend;
  auto s = Server::New(&backend, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  int port = std::stoi((*s)->Addr().substr((*s)->Addr().rfind(':') + 1));
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers nav = {{"Sec-Fetch-Site", "cross-site"},
                                {"Sec-Fetch-Mode", "navigate"},
                                {"Sec-Fetch-Dest", "document"}};
  struct Case {
    const char* name;
    httplib::Headers headers;
  } refused[] = {
      {"a frame", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                   {"Sec-Fetch-Dest", "iframe"}}},
      {"a fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                   {"Sec-Fetch-Dest", "empty"}}},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"},
                     {"Sec-Fetch-Dest", "document"}}},
      {"two sites", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Site", "cross-site"},
                     {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> used{false};
    std::string link = (*s)->URL("problems", [&] { used = true; });
    auto res = c.Get(link.substr(link.find("/?o=")).c_str(), k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(used) << "a refused visit leaves the link";
  }

  std::atomic<int> used{0};
  std::string link = (*s)->URL("problems", [&] { ++used; });
  const std::string target = link.substr(link.find("/?o="));
  auto hop = c.Get(target.c_str(), nav);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->status, 200);
  EXPECT_EQ(used.load(), 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(hop->body, m, std::regex(R"(content="0;url=(/\?t=[A-Za-z0-9_%-]+#problems)\")")))
      << hop->body;
  EXPECT_EQ(hop->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(hop->get_header_value("X-Frame-Options"), "DENY");
  // Used up; and the page itself is still refused to another site.
  auto again = c.Get(target.c_str(), nav);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(used.load(), 1);
  auto page_cross = c.Get(m[1].str().c_str(), nav);
  ASSERT_TRUE(page_cross);
  EXPECT_EQ(page_cross->status, 403);
  auto page = c.Get(m[1].str().c_str(), {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Pellix Files</title>"), std::string::npos);
}

}  // namespace
}  // namespace pellix::trayui
