#include "secret/secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "secret/secret_internal.h"
#include "testsupport/temp_dir.h"

namespace pellix::secret {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr const char* kKey = "https://files.example|Anna.B@example.com";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TokenFileName, HashedNameIsStableAndHex) {
  std::string a = detail::tokenFileName(kKey);
  EXPECT_EQ(a, detail::tokenFileName(kKey));
  ASSERT_EQ(a.size(), 6u + 32u);
  EXPECT_EQ(a.substr(0, 6), "token-");
  for (char c : a.substr(6)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, detail::tokenFileName("https://files.example|other@example.com"));
}

TEST(TokenFileName, LegacyNameReplacesEachUnsafeCharacter) {
  struct Case {
    const char* name;
    const char* key;
    const char* want;
  } cases[] = {
      {"plain", "abc-DEF_09", "token-abc-DEF_09"},
      {"address and bar", "https://h|a@b.c", "token-https___h_a_b_c"},
      // One "_" for a two-byte character, not two.
      {"non-ascii", "caf\xc3\xa9", "token-caf_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::legacyTokenFileName(c.key), c.want);
  }
}

TEST(FileStore, SetGetDelete) {
  TempDir dir;
  std::string sub = (fs::path(dir.Path()) / "settings").string();
  auto store = NewFileStore(sub);
  EXPECT_TRUE(Is(store->Get(kKey).error(), kErrNoSavedSignIn));
  ASSERT_TRUE(store->Set(kKey, "pfx_token").ok());
  Result<std::string> got = store->Get(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "pfx_token");
  EXPECT_EQ(readAll(fs::path(sub) / detail::tokenFileName(kKey)), "pfx_token\n");
  EXPECT_EQ(names(sub), std::vector<std::string>{detail::tokenFileName(kKey)});
  ASSERT_TRUE(store->Delete(kKey).ok());
  EXPECT_TRUE(Is(store->Get(kKey).error(), kErrNoSavedSignIn));
  // Never stored: still success.
  EXPECT_TRUE(store->Delete("never stored").ok());
  EXPECT_EQ(store->Where(), "a protected file in " + sub);
}

TEST(FileStore, LegacyFileIsReadAndReplacedBySet) {
  TempDir dir;
  auto store = NewFileStore(dir.Path());
  writeAll(fs::path(dir.Path()) / detail::legacyTokenFileName(kKey), "old-token\n\n\n");
  Result<std::string> got = store->Get(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "old-token");
  ASSERT_TRUE(store->Set(kKey, "new-token").ok());
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{detail::tokenFileName(kKey)});
  EXPECT_EQ(store->Get(kKey).value_or(""), "new-token");
}

TEST(FileStore, TrailingBlankLinesAndLongFiles) {
  TempDir dir;
  auto store = NewFileStore(dir.Path());
  fs::path file = fs::path(dir.Path()) / detail::tokenFileName(kKey);
  writeAll(file, "  tok\r\n\n\n");
  EXPECT_EQ(store->Get(kKey).value_or(""), "tok");
  // Only the first 8192 bytes count.
  writeAll(file, std::string(8192, 'a') + "tail");
  EXPECT_EQ(store->Get(kKey).value_or(""), std::string(8192, 'a'));
}

TEST(FileStore, AFolderInPlaceOfTheFileIsAnError) {
  TempDir dir;
  auto store = NewFileStore(dir.Path());
  fs::create_directories(fs::path(dir.Path()) / detail::tokenFileName(kKey));
  Result<std::string> got = store->Get(kKey);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(Is(got.error(), kErrNoSavedSignIn));
}

// A system store that refuses everything, as a machine without one does.
class refusingStore : public Store {
 public:
  Error Delete(const std::string&) override { return Error::New("no store"); }
  Result<std::string> Get(const std::string&) override { return Error::New("no store"); }
  Error Set(const std::string&, const std::string&) override { return Error::New("no store"); }
  std::string Where() const override { return "nowhere"; }
};

TEST(New, RefusedProbeFallsBackToTheFileStore) {
  refusingStore keyring;
  std::shared_ptr<Store> chosen = detail::choose("/some/settings", keyring);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Where(), "a protected file in /some/settings");
}

}  // namespace
}  // namespace pellix::secret
