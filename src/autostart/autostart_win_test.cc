// The Run value read back through the registry (under Wine, the prefix's
// own registry).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "base/win/wide.h"

namespace pellix::autostart {
namespace {

// Spelled out here and not shared with the implementation, so a changed key there makes these
// tests fail.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The raw value text, or nullopt when the value is missing.
std::optional<std::wstring> rawValue() {
  wchar_t buf[2048];
  DWORD size = sizeof(buf);
  DWORD type = 0;
  // Any type is accepted, so that the check below can report a wrong one. RegGetValueW ensures a
  // terminating null, which lets buf be read as a C string; a value too long for buf would come
  // back as nullopt.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"PellixFiles", RRF_RT_ANY, &type, buf,
                            &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  return std::wstring(buf);
}

// Writes the value past Enable, which puts a quoted program path first and so cannot produce a
// blank one.
void setRaw(const std::wstring& v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, L"PellixFiles", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

TEST(RunKey, EnableDisableRoundTrip) {
  // This is the user's real Run value. The first call clears whatever was there, so the second is
  // sure to meet a missing value.
  ASSERT_TRUE(Disable().ok());
  EXPECT_TRUE(Disable().ok()) << "disabling what was never set is fine";
  auto on = Enabled();
  ASSERT_TRUE(on.ok()) << on.error().Text();
  EXPECT_FALSE(*on);

  ASSERT_TRUE(Enable("C:\\Program Files\\Pellix Files\\pellix-files-tray.exe", {}).ok());
  on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_EQ(rawValue(), L"\"C:\\Program Files\\Pellix Files\\pellix-files-tray.exe\"");

  ASSERT_TRUE(Disable().ok());
  EXPECT_EQ(rawValue(), std::nullopt);
  on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
}

// What the system starts at sign-in is the value split as a command line:
// each argument must come back exactly as it was given.
TEST(RunKey, ArgumentsReadBackUnchanged) {
  const std::string program = "C:\\Program Files\\Pellix Files\\pellix-files-tray.exe";
  // The hard cases: a blank together with a final backslash, a backslash right before a quote, and
  // an empty argument, which would vanish if it were not written as a pair of quotes.
  const std::vector<std::string> args = {"-server",     "http://127.0.0.1:8080",
                                         "-config-dir", "C:\\Users\\a b\\Pellix Settings\\",
                                         "-no-keyring", "x\"y \\\"z",
                                         ""};
  ASSERT_TRUE(Enable(program, args).ok());
  auto raw = rawValue();
  ASSERT_TRUE(raw.has_value());
  int n = 0;
  // The system's own parser does the splitting, so the test does not rest on a second copy of the
  // quoting rules.
  LPWSTR* argv = CommandLineToArgvW(raw->c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(win::Narrow(argv[i]));
  // The array and its strings are one block, freed in one call once the strings have been
  // converted.
  LocalFree(argv);
  // The first element read back is the program, without its quotes.
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(got, want) << win::Narrow(*raw);
  ASSERT_TRUE(Disable().ok());
}

TEST(RunKey, BlankValueCountsAsOff) {
  setRaw(L"   ");
  auto on = Enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
  // Removes the blank value, so it does not stay behind in the registry.
  ASSERT_TRUE(Disable().ok());
}

TEST(RunKey, Where) {
  EXPECT_EQ(Where(), "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\PellixFiles");
}

}  // namespace
}  // namespace pellix::autostart
