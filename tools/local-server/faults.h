// Fault injection for tests: rules that make chosen actions fail in chosen
// ways, a given number of times or with a seeded probability.
//
// Rule syntax (several rules joined by ";"):
//   ACTION:KIND[=VALUE][*COUNT|%PROBABILITY]
// ACTION is an action name, "download" for signed-link GETs, or "*".
// Thread-safe.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_FAULTS_H_
#define PELLIX_TOOLS_LOCAL_SERVER_FAULTS_H_

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix::localserver {

enum class FaultKind {
  kServerError,   // "500": 500 with an envelope (VALUE: another 5xx status)
  kHtml,          // "html": an HTML error page (VALUE: status, default 502)
  kBusy,          // "429": 429 with retry_after VALUE ms in the envelope (default 1000)
  kBusyHeader,    // "429h": 429 with a Retry-After header of VALUE s (default 1), no envelope hint
  kWait,          // "wait": 200 success with wait and retry_after VALUE ms (default 1000)
  kQuota,         // "quota": 413 with the quota flag
  kDrop,          // "drop": the connection closes before any answer
  kDropAfter,     // "drop_after": the action runs, then the connection closes unanswered
  kDropReused,    // "drop_reused": as drop_after, but only for a request on a reused
                  // connection (a download is dropped unanswered); a request on a
                  // fresh connection passes and leaves the rule's count alone
  kSlow,          // "slow": the answer waits VALUE ms (default 2000), then goes out normally
  kBadJson,       // "badjson": 200 with a body that is not JSON
  kTruncate,      // "truncate": download body cut after VALUE bytes (default half)
  kNoRange,       // "no_range": download ignores Range and answers 200 with everything
  kExpired,       // "expired": download refused as expired; mobile_signed_url hands out an expired link
  kGone,          // "gone": upload_chunk/upload_complete find their session vanished
  kRejectChunk,   // "reject_chunk": upload_chunk answers chunk_checksum
};

struct FaultRule {
  std::string action;
  FaultKind kind = FaultKind::kServerError;
  int64_t value = -1;        // -1: the kind's default
  int64_t remaining = 1;     // -1: unlimited
  double probability = -1;   // >= 0: fires with this chance each time, no count
  std::string text;          // the rule as written
};

Result<FaultRule> ParseFaultRule(std::string_view text);
std::string_view FaultKindName(FaultKind k);

class Faults {
 public:
  explicit Faults(uint64_t seed = 1) : rnd_(seed) {}

  // Adds every rule of a ";"-separated list; nothing is added on an error.
  Error Add(std::string_view rules);
  void Clear();
  void Seed(uint64_t seed);
  // The first live rule for this action whose kind `applies` accepts; uses
  // up one of its counts.
  template <class Pred>
  std::optional<FaultRule> Take(std::string_view action, Pred applies) {
    MutexLock l(mu_);
    for (FaultRule& r : rules_) {
      if (r.action != "*" && r.action != action) continue;
      if (!applies(r.kind)) continue;
      if (r.probability >= 0) {
        if (std::uniform_real_distribution<double>(0, 1)(rnd_) < r.probability) return r;
        continue;
      }
      if (r.remaining == 0) continue;
      if (r.remaining > 0) r.remaining--;
      return r;
    }
    return std::nullopt;
  }
  Json List() const;

 private:
  mutable Mutex mu_;
  std::vector<FaultRule> rules_ PELLIX_GUARDED_BY(mu_);
  std::mt19937_64 rnd_ PELLIX_GUARDED_BY(mu_);
};

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_FAULTS_H_
