// The app window's browser is started with the page's address on its
// command line, which every local user can read: for a local page file it
// must be the file's address and nothing the file holds. A stand-in browser
// on PATH records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "fsx/launch_file.h"
#include "fsx/private_file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "tray/controller.h"

namespace pellix::tray {
namespace {

using namespace std::chrono_literals;

TEST(ShellPosix, AppWindowForAPageFileIsGivenOnlyTheFile) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("args");
  const std::string browser = dir.Join("chromium");
  {
    std::ofstream s(browser);
    // Written to a side name first, so the test never reads half a line.
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".part' && /bin/mv '" << record
      << ".part' '" << record << "'\n";
  }
  ASSERT_EQ(::chmod(browser.c_str(), 0700), 0);
  testsupport::ScopedEnv path("PATH", dir.Path());

  const std::string secret = "SECRET-one-time-token";
  auto file = fsx::LaunchFile::New("http://127.0.0.1:4321/?o=" + secret);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  bool fell_back = false;
  Error e = OpenAppWindowFile((*file)->Path(), [&](const std::string&) {
    fell_back = true;
    return Error();
  });
  ASSERT_TRUE(e.ok()) << e.Text();
  EXPECT_FALSE(fell_back);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fsx::ReadRegularFile(record, 4096).ok(); }, 20s));
  std::string args = *fsx::ReadRegularFile(record, 4096);
  EXPECT_EQ(args, "--app=" + (*file)->FileURL() + "\n--window-size=1024,760\n");
  EXPECT_TRUE(HasPrefix(args, "--app=file:///")) << args;
  EXPECT_EQ(args.find(secret), std::string::npos) << args;
  EXPECT_EQ(args.find("127.0.0.1"), std::string::npos) << args;
}

TEST(ShellPosix, OnlyLocalPageFilesAreOpenedAsPages) {
  for (const char* bad : {"", "open.html", "/etc/passwd", "/tmp/x.html.exe",
                          "http://127.0.0.1:1/x.html", "file:///tmp/x.html"}) {
    SCOPED_TRACE(bad);
    bool fell_back = false;
    Error e = OpenAppWindowFile(bad, [&](const std::string&) {
      fell_back = true;
      return Error();
    });
    EXPECT_EQ(e.Text(), "refusing to open " + Quote(bad) + ": only a local page file is opened");
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(OpenPageFile(bad).Text(), e.Text());
  }
}

}  // namespace
}  // namespace pellix::tray
