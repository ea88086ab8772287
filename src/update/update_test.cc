/*
 * Checks the update rules first piece by piece, with tables of addresses, links and versions, and
 * then as a whole against a loopback HTTP server. The whole check reuses one Checker and changes
 * its manifest address from step to step, so each step runs with the same transport, fake clock
 * and server base. Error texts are compared as well, since they tell which rule refused the input.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/text.h"
#include "testsupport/loopback_server.h"
#include "version/version.h"

namespace pellix::update {
namespace {

// The rows cover missing parts, numeric order, cut suffixes, surrounding blanks and a part that is
// no number: "x.1" reads as 0.1 and so is below "0.2".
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

// An empty want means the address is accepted. The first row differs from its server in letter
// case and port, and neither counts. The last one has a server without a scheme, which yields no
// host.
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
  // Another host is not an error: the link falls back to the manifest host's download page.
  EXPECT_EQ(pinnedLink("https://evil.example/setup.exe", m), "https://files.example/download");
  EXPECT_EQ(pinnedLink("/files/setup.exe", m), "https://files.example/files/setup.exe");
  // The user info goes, while the host's spelling and the query stay as given.
  EXPECT_EQ(pinnedLink("https://u:p@FILES.example/s.exe?v=1", m), "https://FILES.example/s.exe?v=1");
  // The fallback keeps the manifest's http scheme and its port.
  EXPECT_EQ(pinnedLink("", "http://127.0.0.1:5/l.json"), "http://127.0.0.1:5/download");
  // The host matches, but plain http is allowed for loopback only.
  EXPECT_EQ(pinnedLink("http://files.example/s.exe", m), "https://files.example/download");

  std::string long_notes(600, 'n');
  // 600 characters are cut to 500, and the ellipsis comes on top.
  EXPECT_EQ(cleanNotes(long_notes), std::string(500, 'n') + "\u2026");
  // The direction mark, the tab and the carriage return vanish, the line break becomes a blank,
  // and the outer blanks are trimmed.
  EXPECT_EQ(cleanNotes(" a\u202eb\tc\r\nd "), "abc d");
}

TEST(UpdateTest, CheckOverHTTP) {
  testsupport::LoopbackServer s;
  std::string ua;
  s.Server().Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    // Kept for the comparison after the check, which shows that the header really went out.
    ua = req.get_header_value("User-Agent");
    res.set_content(R"({"version":"1.2.0","min_supported":"1.0.5","url":"/dl/setup.exe",
        "notes":"New\nthings","downloads":{"windows":{"url":"x","size":5,"sha256":"ab"}}})",
                    "application/json");
  });
  s.Server().Get("/missing.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
  });
  s.Server().Get("/broken.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  s.Server().Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
    // The text alone is one byte over the limit, so the cut body lacks its closing quote and
    // brace.
    res.set_content("{\"notes\":\"" + std::string(1048577, 'a') + "\"}", "application/json");
  });
  // hop0 to hop3 lead to the manifest in four redirects, the most that are allowed.
  for (int i = 0; i < 4; i++) {
    s.Server().Get(StrFormat("/hop%d", i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", i == 3 ? "/latest.json" : StrFormat("/hop%d", i + 1));
    });
  }
  // Nothing has to listen at the target, because the redirect rule refuses the hop first.
  s.Server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:1/latest.json");
  });
  // The same chain with one more step, five redirects in all.
  for (int i = 0; i < 5; i++) {
    s.Server().Get(StrFormat("/five%d", i), [i](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", i == 4 ? "/latest.json" : StrFormat("/five%d", i + 1));
    });
  }
  ASSERT_TRUE(s.Start().ok());
  FakeClock clock;
  Checker c;
  c.manifest_url = s.Url("/latest.json");
  c.client.transport = api::NewPlatformTransport();
  c.clock = &clock;
  c.server_base = s.Url("");
  auto r = c.Check(Context::Background(), "1.0.1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ua, version::UserAgent());
  EXPECT_EQ(r->latest, "1.2.0");
  EXPECT_TRUE(r->available);
  // 1.0.1 is below the manifest's min_supported of 1.0.5.
  EXPECT_TRUE(r->required);
  // The manifest gives only a path, which is completed with the server's own host and port.
  EXPECT_EQ(r->url, s.Url("/dl/setup.exe"));
  EXPECT_EQ(r->notes, "New things");
  EXPECT_EQ(r->checked, clock.Now());
  // The same version is not an update: only a lower one makes available true.
  EXPECT_FALSE(c.Check(Context::Background(), "1.2.0")->available);
  // A copy, so that c keeps its transport for the steps below.
  Checker none = c;
  none.client.transport = nullptr;
  EXPECT_EQ(none.Check(Context::Background(), "1").error().Text(),
            "the update check has no transport");

  c.manifest_url = s.Url("/missing.json");
  r = c.Check(Context::Background(), "1.0.1");
  // A 404 is a result without a version, not an error.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->latest.empty());
  EXPECT_FALSE(r->available);

  c.manifest_url = s.Url("/broken.json");
  EXPECT_EQ(c.Check(Context::Background(), "1").error().Text(),
            "the update information could not be read (HTTP 500)");
  c.manifest_url = s.Url("/big.json");
  EXPECT_EQ(c.Check(Context::Background(), "1").error().Text(),
            "the update information was not readable");
  // Four redirects on the same host succeed; a fifth fails.
  c.manifest_url = s.Url("/hop0");
  EXPECT_TRUE(c.Check(Context::Background(), "1").ok());
  c.manifest_url = s.Url("/five0");
  auto five = c.Check(Context::Background(), "1");
  ASSERT_FALSE(five.ok());
  EXPECT_NE(five.error().Text().find("too many redirects"), std::string::npos);
  c.manifest_url = s.Url("/away");
  auto away = c.Check(Context::Background(), "1");
  ASSERT_FALSE(away.ok());
  EXPECT_NE(away.error().Text().find("must not be redirected to another host"), std::string::npos);
}

// Calls the rule directly, since the loopback server speaks only http and cannot show a step down
// from https.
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
  // Makes five entries in via. Host and scheme of the next request are fine, so only the count can
  // refuse it.
  for (int i = 0; i < 4; i++) via.push_back(req("https://a.example/x"));
  next = req("https://a.example/3");
  EXPECT_EQ(checkManifestRedirect(next, via).Text(), "too many redirects");
}

}  // namespace
}  // namespace pellix::update
