// The tray's shell helpers against planted programs: nothing is ever
// started from the program's folder or the current folder, and the app
// window's browser comes from its install folder or the path the system
// registers for it.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/win/wide.h"
#include "testsupport/planted_win.h"
#include "testsupport/temp_dir.h"
#include "tray/controller.h"
#include "tray/controller_internal.h"

namespace pellix::tray {
namespace {

constexpr const wchar_t* kChromeAppPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

// Registers a program for chrome.exe for the current user for the life of
// the object, putting back what was there.
class RegisteredChrome {
 public:
  explicit RegisteredChrome(const std::string& path) {
    had_ = RegGetValueW(HKEY_CURRENT_USER, kChromeAppPath, nullptr, RRF_RT_REG_SZ, nullptr,
                        nullptr, nullptr) == ERROR_SUCCESS;
    if (had_) return;  // somebody's own; left alone, and the test skips
    std::wstring w = win::Widen(path);
    ok_ = RegSetKeyValueW(HKEY_CURRENT_USER, kChromeAppPath, nullptr, REG_SZ, w.c_str(),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~RegisteredChrome() {
    if (ok_) RegDeleteTreeW(HKEY_CURRENT_USER, kChromeAppPath);
  }
  bool ok() const { return ok_; }
  bool had() const { return had_; }

 private:
  bool had_ = false;
  bool ok_ = false;
};

TEST(ShellWin, PlantedProgramsNeverRun) {
  testsupport::PlantedPrograms planted({"rundll32.exe", "msedge.exe", "chrome.exe"});
  ASSERT_TRUE(planted.status().ok()) << planted.status().Text();
  // A closed loopback port: the real handler has nothing to show.
  Error url = OpenURL("http://127.0.0.1:9/");
  EXPECT_TRUE(url.ok()) << url.Text();
  // With no browser installed in the usual folders nothing starts, and the
  // error lists only full paths.
  std::vector<std::string> candidates = detail::appWindowCandidates();
  bool installed = false;
  for (const std::string& c : candidates) {
    EXPECT_TRUE(c.size() > 3 && c[1] == ':' && c[2] == '\\') << c;
    installed = installed || GetFileAttributesW(win::Widen(c).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  Error app = OpenAppWindow("http://127.0.0.1:9/", nullptr);
  if (!installed) {
    EXPECT_FALSE(app.ok());
  }
  EXPECT_EQ(planted.Ran(), std::vector<std::string>{});
  EXPECT_FALSE(detail::startProcess("chrome.exe", {}).ok());
  EXPECT_EQ(planted.Ran(), std::vector<std::string>{});
}

TEST(ShellWin, AppWindowUsesTheRegisteredBrowser) {
  testsupport::PlantedPrograms planted({});
  ASSERT_TRUE(planted.status().ok()) << planted.status().Text();
  testsupport::TempDir dir;
  std::string chrome = dir.Path() + "\\chrome.exe";
  ASSERT_TRUE(planted.PlantAt(chrome).ok());
  RegisteredChrome reg(chrome);
  if (reg.had()) GTEST_SKIP() << "chrome.exe is already registered for this user";
  ASSERT_TRUE(reg.ok());
  std::vector<std::string> candidates = detail::appWindowCandidates();
  EXPECT_EQ(candidates.back(), chrome);
  for (const std::string& c : candidates) {
    if (c != chrome && GetFileAttributesW(win::Widen(c).c_str()) != INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "a browser is installed at " << c << ", which comes first";
    }
  }
  ASSERT_TRUE(OpenAppWindow("http://127.0.0.1:9/", nullptr).ok());
  EXPECT_EQ(planted.Ran(), std::vector<std::string>{chrome});
}

}  // namespace
}  // namespace pellix::tray
