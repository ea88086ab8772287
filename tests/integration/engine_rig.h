// An Engine on real temporary folders against the local Pellix Files server,
// with the helpers the engine's cross-subsystem tests share: sign-in by
// pairing code, waiting for a status, and snapshots of both sides.
#ifndef PELLIX_TESTS_INTEGRATION_ENGINE_RIG_H_
#define PELLIX_TESTS_INTEGRATION_ENGINE_RIG_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "api/auth.h"
#include "api/http.h"
#include "base/crypto.h"
#include "engine/engine.h"
#include "engine/real_parts.h"
#include "secret/secret.h"
#include "local-server/testing/server_process.h"
#include "testsupport/temp_dir.h"
#include "update/update.h"

namespace pellix::engine::testing {

namespace fs = std::filesystem;
using localserver::testing::Account;
using localserver::testing::ServerProcess;

inline ServerProcess* sharedServer() {
  static std::unique_ptr<ServerProcess> srv = [] {
    Result<std::unique_ptr<ServerProcess>> s = ServerProcess::Start();
    return s.ok() ? std::move(*s) : nullptr;
  }();
  return srv.get();
}

// Both sides as text: "path" for folders, "path=content" for files.
using Side = std::map<std::string, std::string>;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class EngineRig {
 public:
  explicit EngineRig(ServerProcess* srv) : srv_(srv) {
    Result<Account> a = srv_->CreateUser();
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().Text());
    if (a.ok()) account = *a;
  }
  ~EngineRig() {
    if (engine) (void)engine->Close();
  }

  std::string root() const { return dir.Join("folder"); }
  std::string configDir() const { return dir.Join("settings"); }

  Config config() {
    Config c;
    c.server_base = srv_->url();
    c.config_dir = configDir();
    c.root = root();
    c.secrets = secret::NewFileStore(configDir());
    c.device_name = "test device";
    c.computer = "testpc";
    // Passes run on request only, so each step of a test is one pass.
    c.poll_interval = std::chrono::hours(1);
    c.rescan_interval = std::chrono::hours(1);
    c.stable_age = std::chrono::nanoseconds(1);
    c.updates = [](const Context&, const std::string&) -> Result<update::CheckResult> {
      return Error::New("no update checks in tests");
    };
    UseRealParts(c);
    return c;
  }

  // Builds the engine (with `adjust` applied to the config), signs in with
  // the account's pairing code and starts the loop.
  void Start(const std::function<void(Config&)>& adjust = nullptr) {
    adjust_ = adjust;
    Config c = config();
    if (adjust) adjust(c);
    Result<std::unique_ptr<Engine>> e = Engine::New(c);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    engine = std::move(*e);
    sub = engine->Subscribe();
    Result<api::SignInResult> r = api::PairingSignIn(
        Context::Background(), srv_->url(), account.pairing_code, "test device",
        api::HTTPClient{api::NewPlatformTransport()}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    signin = *r;
    ASSERT_TRUE(engine->AdoptSignIn(Context::Background(), signin).ok());
    // AdoptSignIn started the engine idle; a second engine would be needed
    // for the loop, so the tests build a fresh one on the same settings.
    ASSERT_TRUE(engine->Close().ok());
    e = Engine::New(c);
    ASSERT_TRUE(e.ok());
    engine = std::move(*e);
    sub = engine->Subscribe();
    ASSERT_TRUE(engine->Start(Context::Background()).ok());
  }

  // Closes the engine, changes the folder and starts a fresh engine on the
  // same settings (with Start's adjustments). Close waits for a pass still
  // under way: the wake-ups of a command and of a sync request that coalesce
  // behind a running pass give one more pass after the one a test waited
  // for, and a pass scanning while the change is half done would see only
  // part of it. The fresh engine's first pass sees the whole change. Call
  // through ASSERT_NO_FATAL_FAILURE.
  void ChangeWhileStopped(const std::function<void()>& change) {
    ASSERT_TRUE(engine->Close().ok());
    change();
    Config c = config();
    if (adjust_) adjust_(c);
    Result<std::unique_ptr<Engine>> e = Engine::New(c);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    engine = std::move(*e);
    sub = engine->Subscribe();
    ASSERT_TRUE(engine->Start(Context::Background()).ok());
  }

  // Waits until the status satisfies pred; the last status seen.
  plan::Status WaitFor(const std::function<bool(const plan::Status&)>& pred,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    Context ctx = Context::WithTimeout(Context::Background(), limit);
    plan::Status last = engine->Status();
    if (pred(last)) return last;
    while (std::optional<plan::Status> s = sub.updates->Take(ctx)) {
      last = *s;
      if (pred(last)) return last;
    }
    last = engine->Status();
    EXPECT_TRUE(pred(last)) << "timed out; state " << plan::ToString(last.state) << ": "
                            << last.message;
    return last;
  }

  // Asks for a pass and waits until one ends up to date.
  // Waits for a pass that began after this call to end up to date. A pass
  // that ends after the request may have begun before it (one queued behind
  // the pass a step waited for, which read the sides before the step's
  // change and says up to date without it), so the wait asks again once a
  // pass has ended: passes never overlap, and the pass after that end began
  // after the request.
  plan::Status SyncUntilUpToDate(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto before = engine->Status().last_sync;
    engine->SyncNow();
    plan::Status ended =
        WaitFor([&](const plan::Status& s) { return s.last_sync > before; }, limit);
    auto mid = ended.last_sync;
    engine->SyncNow();
    return WaitFor(
        [&](const plan::Status& s) {
          return s.state == plan::State::kUpToDate && s.last_sync > mid;
        },
        limit);
  }

  Side Local() const {
    Side out;
    if (!fs::exists(root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      std::string rel = fs::relative(e.path(), root()).generic_string();
      if (rel.rfind(".pellix-", 0) == 0) continue;
      out[rel] = e.is_directory() ? "" : "=" + readFile(e.path());
    }
    return out;
  }

  // The server's items outside the trash, with their content hashes.
  Side Remote() const {
    Side out;
    Result<localserver::testing::AdminTree> t = srv_->Tree(account.workspace_id);
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return out;
    for (const auto& item : t->items) {
      if (item.in_trash || item.id == t->trash_id) continue;
      out[item.path] = item.is_dir ? "" : "=" + item.sha256;
    }
    return out;
  }

  // The local side in the server's terms (content hashes), to compare both.
  Side LocalAsRemote() const {
    Side out;
    for (const auto& [path, v] : Local()) {
      out[path] = v.empty() ? "" : "=" + Sha256Hex(v.substr(1));
    }
    return out;
  }

  ServerProcess& srv() { return *srv_; }

  testsupport::TempDir dir;
  Account account;
  api::SignInResult signin;
  std::unique_ptr<Engine> engine;
  Subscription sub;

 private:
  ServerProcess* srv_;
  std::function<void(Config&)> adjust_;
};

}  // namespace pellix::engine::testing

#endif  // PELLIX_TESTS_INTEGRATION_ENGINE_RIG_H_
