// Pieces of the engine that its tests reach directly: the pure rules behind
// the back-off and the pass's messages.
#ifndef PELLIX_ENGINE_ENGINE_INTERNAL_H_
#define PELLIX_ENGINE_ENGINE_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "plan/plan.h"
#include "plan/scan.h"

namespace pellix::engine::detail {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kFirstBackoff = 5s;
inline constexpr std::chrono::nanoseconds kMaxBackoff = 300s;
inline constexpr std::chrono::nanoseconds kDeleteWindow = 24h;

// The back-off after one more failure: 5 s after none, else twice the delay
// in force, at most 300 s; then drawn between half and all of that with the
// random number (nullopt: the random source failed, the nominal value
// stands). `random` is reduced to the range 0 ... half inclusive.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds current,
                                     std::optional<uint64_t> random);

// The delay as the status shows it: rounded to whole seconds ("5s", "2m30s").
std::string retryText(std::chrono::nanoseconds d);

// The scan's settings for a pass: its default limits, these folders left
// out.
plan::ScanOptions scanOptions(const std::vector<std::string>& excluded);

// "Syncing: 3 to download, 2 to upload, 1 to remove." or "Tidying up…".
std::string syncingMessage(const plan::PlanCounts& c);

// The held-deletions question for the files held on each side.
std::string heldMessage(int remote_files, int local_files, bool remote_held, bool local_held);

}  // namespace pellix::engine::detail

#endif  // PELLIX_ENGINE_ENGINE_INTERNAL_H_
