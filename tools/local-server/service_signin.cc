// Browser (PKCE) and pairing-code sign-in: the authorize page and the token
// exchange.
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "names.h"
#include "service_internal.h"


namespace pellix::localserver {

namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Sign-in

Service::AuthorizeResult Service::Authorize(const Params& q) {
  // Failures take two forms here. Until the redirect address has passed its check, the answer is a
  // 400 page; after that, each failure goes back to the client as an error in the redirect query,
  // along with the state it sent.
  AuthorizeResult r;
  std::string redirect = param(q, "redirect_uri");
  static const std::regex kLoopback(R"(^http://127\.0\.0\.1:(\d{4,5})/callback$)");
  std::smatch m;
  int port = 0;
  // A missing or malformed address leaves port at 0, so the one range test below refuses it too.
  // The pattern takes any four or five digits, so 0999 and 70000 both match and are stopped by the
  // range.
  if (std::regex_match(redirect, m, kLoopback)) port = std::stoi(m[1].str());
  if (port < 1024 || port > 65535) {
    // Never send a browser (and a code) to an address we did not check.
    r.status = 400;
    r.page = "The sign-in request is not valid: the redirect address is not allowed.";
    return r;
  }
  std::string state = param(q, "state");
  auto back = [&](const std::string& query) {
    return redirect + "?" + query + "&state=" + percentEncode(state);
  };
  std::string challenge = param(q, "code_challenge");
  // An S256 challenge is a 32-byte hash in base64url, which makes 43 characters. A missing
  // challenge has length 0 and fails here, so no code is issued without one.
  bool challenge_ok = challenge.size() >= 43 && challenge.size() <= 128;
  for (char ch : challenge) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')) {
      challenge_ok = false;
    }
  }
  if (param(q, "code_challenge_method") != "S256" || !challenge_ok) {
    r.redirect = back("error=invalid_request");
    return r;
  }
  MutexLock l(mu_);
  if (settings_.authorize_mode == "deny") {
    r.redirect = back("error=access_denied");
    return r;
  }
  // An authorize_user of 0 means that no user is set, and the lowest user id is taken. With no
  // users at all the value stays 0 and the request ends as access_denied.
  int64_t user = settings_.authorize_user;
  if (user == 0) {
    Stmt u(db_, "SELECT id FROM users ORDER BY id LIMIT 1");
    if (u.Step()) user = u.Int(0);
  }
  if (user == 0) {
    r.redirect = back("error=access_denied");
    return r;
  }
  std::string code = randomToken(32);
  Stmt ins(db_,
           "INSERT INTO auth_codes(code, user, challenge, redirect_uri, device_name, platform, "
           "expires, used) VALUES(?,?,?,?,?,?,?,0)");
  // The challenge and the redirect address are stored with the code because MobileToken compares
  // both with what the exchange brings. The expiry is absolute, in seconds: a code issued at 1000
  // is accepted up to and including 1600.
  ins.Bind(1, code).Bind(2, user).Bind(3, challenge).Bind(4, redirect);
  ins.Bind(5, param(q, "device_name")).Bind(6, param(q, "platform")).Bind(7, nowSec() + kAuthCodeTtl);
  (void)ins.Run();
  r.redirect = back("code=" + percentEncode(code));
  return r;
}

// Both grants reduce to a user id, from which the shared tail makes the device and its token. mu_
// is held from the code lookup to the token, so two requests with one code cannot both pass
// between the lookup and the update.
Reply Service::MobileToken(const Params& p) {
  std::string grant = param(p, "grant_type");
  std::string code(TrimSpace(param(p, "code")));
  MutexLock l(mu_);
  int64_t user = 0;
  std::string device_name = param(p, "device_name");
  std::string platform = param(p, "platform");
  if (grant == "pairing") {
    // Unknown, used and expired codes all give no row, and so the same answer.
    Stmt q(db_, "SELECT user FROM pairing WHERE code=? AND used=0 AND expires>=?");
    q.Bind(1, code).Bind(2, nowSec());
    if (!q.Step()) return Reply::Fail(400, "invalid_grant", "that pairing code is not valid");
    user = q.Int(0);
    Stmt u(db_, "UPDATE pairing SET used=1 WHERE code=?");
    (void)u.Bind(1, code).Run();
  } else if (grant == "authorization_code") {
    Stmt q(db_,
           "SELECT user, challenge, redirect_uri, device_name, platform FROM auth_codes WHERE "
           "code=? AND used=0 AND expires>=?");
    q.Bind(1, code).Bind(2, nowSec());
    if (!q.Step()) return Reply::Fail(400, "invalid_grant", "the sign-in code is not valid");
    user = q.Int(0);
    std::string challenge = q.Text(1), redirect = q.Text(2);
    // Values sent with the exchange win; those given to Authorize fill the gaps.
    if (device_name.empty()) device_name = q.Text(3);
    if (platform.empty()) platform = q.Text(4);
    // The code is spent by any attempt, so a wrong verifier cannot be retried.
    Stmt u(db_, "UPDATE auth_codes SET used=1 WHERE code=?");
    (void)u.Bind(1, code).Run();
    if (param(p, "redirect_uri") != redirect) {
      return Reply::Fail(400, "invalid_grant", "the redirect address does not match");
    }
    std::string verifier = param(p, "code_verifier");
    bool ok = verifier.size() >= 43 && verifier.size() <= 128;
    for (char ch : verifier) {
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_' ||
            ch == '~')) {
        ok = false;
      }
    }
    // This is the S256 rule: the base64url text of the verifier's hash must equal the stored
    // challenge. The view on the hash bytes is used within this one condition, so a temporary hash
    // lives long enough.
    if (!ok || !ConstantTimeEqual(Base64URL(std::string_view(
                                      reinterpret_cast<const char*>(Sha256Of(verifier).data()),
                                      32)),
                                  challenge)) {
      return Reply::Fail(400, "invalid_grant", "the code verifier does not match");
    }
  } else {
    return Reply::Fail(400, "unsupported_grant_type", "that sign-in method is not supported");
  }
  if (device_name.empty()) device_name = "Unnamed device";
  int64_t device = 0;
  std::string token = newDeviceToken(user, device_name, platform, &device);
  Stmt u(db_, "SELECT email, name FROM users WHERE id=?");
  u.Bind(1, user);
  Json ju = Json::object();
  if (u.Step()) ju = {{"id", idJson(user)}, {"email", u.Text(0)}, {"name", u.Text(1)}};
  return Reply::Ok({{"access_token", token},
                    {"token_type", "bearer"},
                    {"device", {{"id", idJson(device)}, {"name", device_name}}},
                    {"user", ju}});
}

// For an existing demo account this makes just a new pairing code. The lock is dropped before
// putBlob stores the welcome text and is taken again for the database work.
Result<std::string> Service::EnsureDemo() {
  int64_t user = 0;
  {
    MutexLock l(mu_);
    Stmt q(db_, "SELECT id FROM users WHERE email=?");
    q.Bind(1, kDemoEmail);
    // 3600 * 24 is 86400 seconds, so the demo code lasts a day rather than an hour.
    if (q.Step()) return newPairingCode(q.Int(0), kPairingTtl * 24);
  }
  auto welcome = putBlob("Welcome to Pellix Files.\n");
  if (!welcome.ok()) return welcome.error();
  MutexLock l(mu_);
  user = createUser(kDemoEmail, "Demo User", settings_.default_quota, "Demo workspace");
  if (user == 0) return Error::New("could not create the demo account");
  Stmt w(db_, "SELECT current_ws FROM users WHERE id=?");
  w.Bind(1, user);
  int64_t ws = w.Step() ? w.Int(0) : 0;
  Item it;
  it.ws = ws;
  it.type = 'f';
  it.name = "Welcome.txt";
  // The byte length of the welcome text above, newline included. It has to change together with
  // that text.
  it.size = 25;
  it.sha = *welcome;
  it.mtime_ms = nowMs();
  it.created = nowSec();
  insertItem(it);
  bump(ws);
  return newPairingCode(user, kPairingTtl * 24);
}

}  // namespace pellix::localserver
