// Test helper for the tray program's process tests: a settings folder
// signed in with a pairing code, as the console program would leave it.
#ifndef PELLIX_APPS_PELLIX_FILES_TRAY_TRAY_PROCESS_TEST_UTIL_H_
#define PELLIX_APPS_PELLIX_FILES_TRAY_TRAY_PROCESS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/auth.h"
#include "engine/engine.h"
#include "engine/real_parts.h"
#include "secret/secret.h"

namespace pellix::trayapp::testing {

// Call through ASSERT_NO_FATAL_FAILURE.
inline void SignInWithCode(const std::string& server, const std::string& pairing_code,
                           const std::string& device, const std::string& config_dir,
                           const std::string& root) {
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto signin = api::PairingSignIn(ctx, server, pairing_code, device,
                                   api::HTTPClient{api::NewPlatformTransport()}, nullptr);
  ASSERT_TRUE(signin.ok()) << signin.error().Text();
  engine::Config c;
  c.server_base = server;
  c.config_dir = config_dir;
  c.root = root;
  c.secrets = secret::NewFileStore(config_dir);
  engine::UseRealParts(c);
  auto eng = engine::Engine::New(std::move(c));
  ASSERT_TRUE(eng.ok()) << eng.error().Text();
  ASSERT_TRUE((*eng)->AdoptSignIn(ctx, *signin).ok());
  ASSERT_TRUE((*eng)->Close().ok());
}

}  // namespace pellix::trayapp::testing

#endif  // PELLIX_APPS_PELLIX_FILES_TRAY_TRAY_PROCESS_TEST_UTIL_H_
