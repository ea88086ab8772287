// PassStop: how a step of a sync pass ends the pass before its end, and what
// the engine shows for it. A step returns std::nullopt to let the pass go on;
// the pass hands the first stop to one place that turns it into status
// (Engine::Impl::endPass), so no step sets the status of its own ending.
//
// A plain value; copy it freely.
#ifndef PELLIX_ENGINE_PASS_STOP_H_
#define PELLIX_ENGINE_PASS_STOP_H_

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "plan/model.h"

namespace pellix::engine {

struct PassStop {
  enum class Kind {
    // Nothing to show: the pass had nothing to work on, or what it found is
    // no longer wanted (the sync folder moved under it).
    kQuiet,
    // A command the pass must not outrun came (or the pass's context ended
    // for one): the status is the command's. `step` says where it stopped.
    kCommand,
    // A guard refused to go on: show `state`, `attention` and `message`,
    // backing off first when `retry` is set so the status says when the
    // next try comes.
    kShow,
    // The server refused or could not be reached: `error` decides.
    kServer,
    // Nothing changed on either side: up to date, unless held deletions
    // still wait for the user. `base_files` is the synced file count.
    kUpToDate,
    // The pass recorded its outcome itself; nothing more to show.
    kDone,
  };

  static PassStop Quiet() { return PassStop{Kind::kQuiet}; }
  static PassStop Command(const char* step) {
    PassStop s{Kind::kCommand};
    s.step = step;
    return s;
  }
  static PassStop Show(plan::State state, plan::Attention attention, std::string message,
                       bool retry) {
    PassStop s{Kind::kShow};
    s.state = state;
    s.attention = attention;
    s.message = std::move(message);
    s.retry = retry;
    return s;
  }
  static PassStop Server(Error error) {
    PassStop s{Kind::kServer};
    s.error = std::move(error);
    return s;
  }
  static PassStop UpToDate(int base_files) {
    PassStop s{Kind::kUpToDate};
    s.base_files = base_files;
    return s;
  }
  static PassStop Done() { return PassStop{Kind::kDone}; }

  Kind kind = Kind::kQuiet;
  const char* step = "";
  plan::State state = plan::State::kAttention;
  plan::Attention attention = plan::Attention::kNone;
  std::string message;
  bool retry = false;
  Error error;
  int base_files = 0;
};

// What a step returns: std::nullopt to go on, or the stop.
using Step = std::optional<PassStop>;

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_PASS_STOP_H_
