#include "update/update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/text.h"
#include "version/version.h"

namespace pellix::update {
namespace {

TEST(CompareTest, Versions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},   {"1.10", "1.9", 1},        {"1.0.1-beta", "1.0.1", 0},
      {"2", "1.99.99", 1},   {"x.1", "0.2", -1},        {" 1.0.1+b7 ", "1.0.1", 0},
      {"1.0.0", "1.0.1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
  }
}

TEST(UpdateTest, ManifestAddress) {
  struct Case {
    const char* manifest;
    const char* server;
    const char* want;
  } cases[] = {
      {"https://files.example/desktop/latest.json", "https://FILES.example:8443", ""},
      {"https://other.example/latest.json", "https://files.example",
       "the update information would have to come from other.example, not the configured "
       "server files.example"},
      {"https://any.example/latest.json", "", ""},
      {"http://127.0.0.1:9/latest.json", "", ""},
      {"http://localhost/latest.json", "", ""},
      {"http://files.example/latest.json", "", "the update address must start with https://"},
      {"not an address", "", "the update address is not a usable web address"},
      {"https://files.example/l.json", "files.example", "the server address is not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(validateManifestURL(c.manifest, c.server).Text(), c.want);
  }
}

TEST(UpdateTest, PinnedLinkAndNotes) {
  const std::string m = "https://files.example/desktop/latest.json";
  EXPECT_EQ(pinnedLink("https://evil.example/setup.exe", m), "https://files.example/download");
  EXPECT_EQ(pinnedLink("/files/setup.exe", m), "https://files.example/files/setup.exe");
  EXPECT_EQ(pinnedLink("https://u:p@FILES.example/s.exe?v=1", m), "https://FILES.example/s.exe?v=1");
  EXPECT_EQ(pinnedLink("", "http://127.0.0.1:5/l.json"), "http://127.0.0.1:5/download");
  EXPECT_EQ(pinnedLink("http://files.example/s.exe", m), "https://files.example/download");

  std::string long_notes(600, 'n');
  EXPECT_EQ(cleanNotes(long_notes), std::string(500, 'n') + "\u2026");
  EXPECT_EQ(cleanNotes(" a\u202eb\tc\r\nd "), "abc d");
}

class ManifestServer {
 public:
  ManifestServer() {
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !srv_.is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ManifestServer() {
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string url(const char* path) const { return StrFormat("http://127.0.0.1:%d%s", port_, path); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(UpdateTest, CheckOverHTTP) {
  ManifestServer s;
  std::string ua;
  s.srv().Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    ua = req.get_header_value("User-Agent");
    res.set_content(R"({"version":"1.2.0","min_supported":"1.0.5","url":"/dl/setup.exe",
        "notes":"New\nthings","downloads":{"windows":{"url":"x","size":5,"sha256":"ab"}}})",
                    "application/json");
  });
  s.srv().Get("/missing.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
  });
  s.srv().Get("/broken.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  s.srv().Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"notes\":\"" + std::string(1048577, 'a') + "\"}", "application/json");
  });
  for (int i = 0; i < 4; i++) {
    s.srv().Get(StrFormat("/hop%d", i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", i == 3 ? "/latest.json" : StrFormat("/hop%d", i + 1));
    });
  }
  s.srv().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:1/latest.json");
  });
  FakeClock clock;
  Checker c{s.url("/latest.json"), std::nullopt, &clock, s.url("")};
  auto r = c.Check(Context::Background(), "1.0.1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ua, version::UserAgent());
  EXPECT_EQ(r->latest, "1.2.0");
  EXPECT_TRUE(r->available);
  EXPECT_TRUE(r->required);
  EXPECT_EQ(r->url, s.url("/dl/setup.exe"));
  EXPECT_EQ(r->notes, "New things");
  EXPECT_EQ(r->checked, clock.Now());
  EXPECT_FALSE(c.Check(Context::Background(), "1.2.0")->available);

  c.manifest_url = s.url("/missing.json");
  r = c.Check(Context::Background(), "1.0.1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->latest.empty());
  EXPECT_FALSE(r->available);

  c.manifest_url = s.url("/broken.json");
  EXPECT_EQ(c.Check(Context::Background(), "1").error().Text(),
            "the update information could not be read (HTTP 500)");
  c.manifest_url = s.url("/big.json");
  EXPECT_EQ(c.Check(Context::Background(), "1").error().Text(),
            "the update information was not readable");
  // Four redirects on the same host succeed; a fifth fails.
  c.manifest_url = s.url("/hop0");
  EXPECT_TRUE(c.Check(Context::Background(), "1").ok());
  for (int i = 0; i < 5; i++) {
    s.srv().Get(StrFormat("/five%d", i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", i == 4 ? "/latest.json" : StrFormat("/five%d", i + 1));
    });
  }
  c.manifest_url = s.url("/five0");
  auto five = c.Check(Context::Background(), "1");
  ASSERT_FALSE(five.ok());
  EXPECT_NE(five.error().Text().find("too many redirects"), std::string::npos);
  c.manifest_url = s.url("/away");
  auto away = c.Check(Context::Background(), "1");
  ASSERT_FALSE(away.ok());
  EXPECT_NE(away.error().Text().find("must not be redirected to another host"), std::string::npos);
}

TEST(UpdateTest, RedirectRule) {
  auto req = [](const char* u) {
    api::Request r;
    r.url = u;
    return r;
  };
  std::vector<api::Request> via = {req("https://a.example/1")};
  api::Request next = req("http://a.example/2");
  EXPECT_EQ(checkManifestRedirect(next, via).Text(),
            "the update information must not be redirected to plain http");
  for (int i = 0; i < 4; i++) via.push_back(req("https://a.example/x"));
  next = req("https://a.example/3");
  EXPECT_EQ(checkManifestRedirect(next, via).Text(), "too many redirects");
}

}  // namespace
}  // namespace pellix::update
