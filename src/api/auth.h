// Sign-in: the browser flow (an authorization code with a loopback
// redirect and a proof key) and the pairing-code flow. Both end with a
// SignInResult or one error, and store nothing.
#ifndef PELLIX_API_AUTH_H_
#define PELLIX_API_AUTH_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/http.h"
#include "api/types.h"
#include "base/context.h"

namespace pellix::httpd {
class Server;
}

namespace pellix::api {

struct PKCE {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
  std::string method = "S256";
};
Result<PKCE> NewPKCE();
// n random bytes as base64url without padding.
Result<std::string> randomURLSafe(size_t n);
// Exactly http://127.0.0.1:<port>/callback with a port from 1024 to 65535.
bool ValidLoopbackRedirect(std::string_view address);

// Binds the sign-in server (httpd::Server::Listen) and returns its port.
using ListenFunc = std::function<Result<int>(httpd::Server& srv)>;

struct SignInOptions {
  std::string base;
  std::string device_name;                                    // empty: fsx::DeviceName()
  // Given the path of a private launch file (fsx/launch_file.h) that
  // forwards to a one-time local address, which redirects to the authorize
  // page: a command line holding the path tells nobody the address or the
  // state. The file is gone once the address has been used. May be empty.
  std::function<Error(const std::string& url)> open_browser;
  ListenFunc listen;                        // empty: 127.0.0.1, a port the system picks
  // For the exchange and the session; its transport is required.
  HTTPClient client;
  std::string os_version;
  std::chrono::nanoseconds timeout{0};      // below 1: 45 minutes
  LogFunc log;
};

Result<SignInResult> SignIn(const Context& ctx, SignInOptions o);
Result<SignInResult> PairingSignIn(const Context& ctx, const std::string& base,
                                   const std::string& code, const std::string& device_name,
                                   HTTPClient client, LogFunc log);

// The page the callback answers with.
std::string callbackPage(bool cancelled);

}  // namespace pellix::api

#endif  // PELLIX_API_AUTH_H_
