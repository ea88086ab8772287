// The daemon (`run`) and what it shares with the short-lived local engines
// of status, signin and signout: the log and the engine they build.
#ifndef PELLIX_APPS_PELLIX_FILES_DAEMON_H_
#define PELLIX_APPS_PELLIX_FILES_DAEMON_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "control/control.h"
#include "engine/engine.h"
#include "logx/logger.h"
#include "options.h"

namespace pellix::cli {

// The log of --log, else "pellix-files.log" in the per-user log folder;
// with -v every line is also written to standard error.
Result<std::shared_ptr<logx::Logger>> newLogger(const Globals& g);

// The engine for these options; only the fields the console decides are
// set, the engine's defaults apply to the rest.
Result<std::unique_ptr<engine::Engine>> newEngine(const Globals& g,
                                                  const std::shared_ptr<logx::Logger>& logger,
                                                  bool watch);

// What the control server reaches the engine through. Thread-safe as the
// engine is.
class daemonCommands final : public control::Commands {
 public:
  daemonCommands(engine::Engine& e, std::function<void()> quit) : e_(e), quit_(std::move(quit)) {}
  OrderedJson ActivityJSON() override;
  Result<OrderedJson> FoldersJSON() override;
  Error Pause() override;
  OrderedJson ProblemsJSON() override;
  void Quit() override;
  Error ResolveHeldDeletes(bool remove) override;
  Error Resume() override;
  Error SetSelected(const std::string& folder, bool selected) override;
  Error SignOut(const Context& ctx) override;
  OrderedJson StatusJSON() override;
  void SyncNow() override;

 private:
  engine::Engine& e_;
  const std::function<void()> quit_;
};

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_DAEMON_H_
