#include <gtest/gtest.h>

#include "secret/secret.h"
#include "secret/secret_internal.h"
#include "testsupport/temp_dir.h"

namespace pellix::secret {
namespace {

TEST(KeyringWin, CredentialManagerRoundTrip) {
  testsupport::TempDir settings;
  std::shared_ptr<Store> chosen = New(settings.Path());
  ASSERT_EQ(chosen->Where(), "the operating system's credential store");
  const std::string key = "http://127.0.0.1:1|win-test@example.com";
  (void)chosen->Delete(key);
  EXPECT_TRUE(Is(chosen->Get(key).error(), kErrNoSavedSignIn));
  ASSERT_TRUE(chosen->Set(key, "pfx_first").ok());
  ASSERT_TRUE(chosen->Set(key, "pfx_second").ok());
  Result<std::string> got = chosen->Get(key);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "pfx_second");
  ASSERT_TRUE(chosen->Delete(key).ok());
  EXPECT_TRUE(Is(chosen->Get(key).error(), kErrNoSavedSignIn));
  EXPECT_TRUE(chosen->Delete(key).ok());
  // The store refuses what the Credential Manager cannot hold.
  EXPECT_FALSE(chosen->Set(key, std::string(detail::kMaxSecretBytes + 1, 'a')).ok());
}

}  // namespace
}  // namespace pellix::secret
