// The browser sign-in in a real browser: headless Chromium is started with
// the launch file the flow hands to the opener, as the engine's opener would
// start the system's browser, and follows it on its own to the one-time
// local address, the local server's authorize page and back to the
// callback. Skips where Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "api/auth.h"
#include "base/text.h"
#include "fsx/testing/launch_file_reader.h"
#include "local-server/testing/server_process.h"
#include "testsupport/temp_dir.h"

namespace pellix::api {
namespace {

using localserver::testing::ServerProcess;

std::string findChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs the browser on the address until it has loaded the last page of the
// chain; its rendered page.
std::string runChromium(const std::string& chromium, const std::string& profile,
                        const std::string& address) {
  std::string cmd = chromium +
                    " --headless --disable-gpu --no-first-run --disable-background-networking"
                    " --disable-component-update --disable-sync --user-data-dir=" +
                    profile + (::geteuid() == 0 ? " --no-sandbox" : "") + " --dump-dom " +
                    address + " 2>/dev/null";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(SignInBrowserTest, HeadlessChromiumSignsIn) {
  std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto acct = (*server)->CreateUser();
  ASSERT_TRUE(acct.ok());
  ASSERT_TRUE((*server)->SetSettings(Json{{"authorize_user", acct->user_id}}).ok());

  testsupport::TempDir profile;
  std::vector<std::string> opened;
  std::string page;
  SignInOptions o;
  o.client.transport = NewPlatformTransport();
  o.base = (*server)->url();
  o.device_name = "Chromium PC";
  o.timeout = std::chrono::minutes(5);
  std::string address;
  o.open_browser = [&](const std::string& file) {
    opened.push_back(file);
    address = fsx::testing::LaunchFileAddress(file);
    // Also keeps the path safe to hand to the shell.
    if (!std::regex_match(file, std::regex(R"(/[A-Za-z0-9_./-]+/pellix-files-[0-9a-f]{32}/open\.html)"))) {
      return Error::New("not a launch file: " + file);
    }
    if (!std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/start/[A-Za-z0-9_-]{32})"))) {
      return Error::New("not a one-time local address: " + address);
    }
    page = runChromium(chromium, profile.Path(), file);
    return Error();
  };
  auto r = SignIn(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Text() << "\npage: " << page;
  EXPECT_EQ(r->workspace_id, acct->workspace_id);
  EXPECT_EQ(r->device_name, "Chromium PC");
  EXPECT_NE(page.find("<title>Signed in</title>"), std::string::npos) << page;
  ASSERT_EQ(opened.size(), 1u);
  for (const std::string& leak : {std::string("state"), std::string("authorize"),
                                  std::string("code_challenge"), std::string("redirect_uri"),
                                  std::string("127.0.0.1"), address.substr(address.rfind('/') + 1)}) {
    EXPECT_EQ(opened[0].find(leak), std::string::npos) << leak;
  }
  EXPECT_FALSE(fsx::testing::LaunchFileExists(opened[0]));
}

}  // namespace
}  // namespace pellix::api
