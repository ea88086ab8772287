// Pieces of the engine that its tests reach directly: the pure rules behind
// the pass's messages (the back-off's are in backoff.h).
#ifndef PELLIX_ENGINE_ENGINE_INTERNAL_H_
#define PELLIX_ENGINE_ENGINE_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/backoff.h"
#include "plan/plan.h"
#include "plan/scan.h"

namespace pellix::engine::detail {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kDeleteWindow = 24h;

// The scan's settings for a pass: its default limits, these folders left
// out.
plan::ScanOptions scanOptions(const std::vector<std::string>& excluded);

// "Syncing: 3 to download, 2 to upload, 1 to remove." or "Tidying up…".
std::string syncingMessage(const plan::PlanCounts& c);

// The held-deletions question for the files held on each side.
std::string heldMessage(int remote_files, int local_files, bool remote_held, bool local_held);

}  // namespace pellix::engine::detail

#endif  // PELLIX_ENGINE_ENGINE_INTERNAL_H_
