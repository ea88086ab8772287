/*
 * Puts working defaults into the empty slots of a Config and leaves alone what the caller has set.
 * The file system and clock are put in place at once; the client, sign-in and update slots get
 * functions that do their work when called. Those functions capture by value and hold no reference
 * to the Config.
 */
#include "engine/real_parts.h"

#include "api/auth.h"
#include "api/http.h"
#include "engine/browser.h"
#include "update/update.h"
#include "version/version.h"

namespace pellix::engine {

void UseRealParts(Config& c) {
  if (!c.fs) c.fs = fsx::NewRealFs();
  // The system clock is not owned here, so the empty deleter keeps the last shared_ptr from
  // freeing it.
  if (!c.clock) c.clock = std::shared_ptr<Clock>(&SystemClock(), [](Clock*) {});
  // The server's clients and the sign-in share one connection pool; the
  // update check keeps its own, so it never waits for one of theirs.
  std::shared_ptr<api::Transport> server;
  // With both functions supplied by the caller no pool is made; with one supplied, the other still
  // gets its own.
  if (!c.new_client || !c.sign_in) server = api::NewPlatformTransport();
  if (!c.new_client) {
    c.new_client = [server](const std::string& server_base, const std::string& token,
                            const std::string& workspace_id,
                            std::function<void()> on_unauthorized,
                            const LogFunc& log) -> Result<std::shared_ptr<api::Client>> {
      api::HTTPOptions o;
      o.base = server_base;
      o.token = std::make_shared<api::StaticToken>(token);
      o.workspace_id = workspace_id;
      o.client.transport = server;
      o.on_unauth = std::move(on_unauthorized);
      o.log = log;
      // A failure to build the client goes back to the caller as the Result's error.
      PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<api::HTTP> http, api::New(std::move(o)));
      return std::shared_ptr<api::Client>(std::move(http));
    };
  }
  if (!c.sign_in) {
    c.sign_in = [server](const Context& ctx, const std::string& server_base,
                         const std::string& device_name, const LogFunc& log) {
      api::SignInOptions o;
      o.base = server_base;
      o.device_name = device_name;
      o.client.transport = server;
      o.os_version = version::OSName();
      o.open_browser = [](const std::string& url) { return openBrowser(url); };
      o.log = log;
      return api::SignIn(ctx, std::move(o));
    };
  }
  if (!c.updates) {
    update::Checker checker;
    checker.manifest_url = c.update_url;
    checker.server_base = c.server_base;
    // Needs the clock slot filled above; taken earlier, this pointer could be null.
    checker.clock = c.clock.get();
    checker.client.transport = api::NewPlatformTransport();
    // The checker points at the clock; the copy in the function keeps it.
    c.updates = [checker, clock = c.clock](const Context& ctx, const std::string& current) {
      (void)clock;
      return checker.Check(ctx, current);
    };
  }
}

}  // namespace pellix::engine
