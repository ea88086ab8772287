// The status page in a real browser reached as the tray hands it over:
// headless Chromium is started with a launch file forwarding to a one-time
// link and ends on the page; the file is gone once the link was used.
// Skips where Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "fsx/launch_file.h"
#include "fsx/testing/launch_file_reader.h"
#include "testsupport/temp_dir.h"
#include "trayui/server.h"
#include "trayui/testing/fake_backend.h"

namespace pellix::trayui {
namespace {

std::string findChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(LaunchBrowserTest, HeadlessChromiumFollowsTheFileToThePage) {
  std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
  testing::FakeBackend backend;
  backend.With([](testing::FakeBackend::Data& d) { d.status.account = "ada@example.com"; });
  auto s = Server::New(&backend, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::unique_ptr<fsx::LaunchFile> file;
  std::string link = (*s)->URL("problems", [&] { file->Remove(); });
  auto made = fsx::LaunchFile::New(link);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  file = std::move(*made);
  const std::string path = file->Path();

  testsupport::TempDir profile;
  std::string cmd = chromium +
                    " --headless --disable-gpu --no-first-run --disable-background-networking"
                    " --disable-component-update --disable-sync --user-data-dir=" +
                    profile.Path() + (::geteuid() == 0 ? " --no-sandbox" : "") + " --dump-dom " +
                    file->FileURL() + " 2>/dev/null";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  EXPECT_NE(out.find("ada@example.com"), std::string::npos) << out;
  EXPECT_FALSE(fsx::testing::LaunchFileExists(path));
}

}  // namespace
}  // namespace pellix::trayui
