// Internals of the control channel, shared with its tests.
#ifndef PELLIX_CONTROL_CONTROL_INTERNAL_H_
#define PELLIX_CONTROL_CONTROL_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "control/control.h"

namespace pellix::control::detail {

// Counts requests per one-minute window. Every request counts towards
// maxPerMin (600), also those refused afterwards; wrong secrets count towards
// maxBad (20), after which every request is refused until the window ends.
// Thread-safe.
class limiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{60};

  // Counts one request; true when it may pass.
  bool allow(TimePoint now);
  // Counts one wrong secret.
  void refused(TimePoint now);

  // 0 takes the defaults (600 and 20) on first use.
  int maxPerMin = 0;
  int maxBad = 0;

 private:
  void roll(TimePoint now) PELLIX_REQUIRES(mu_);

  Mutex mu_;
  std::optional<TimePoint> start_ PELLIX_GUARDED_BY(mu_);
  int count_ PELLIX_GUARDED_BY(mu_) = 0;
  int refusals_ PELLIX_GUARDED_BY(mu_) = 0;
};

// The most a handshake file may be; a longer one is cut and fails to decode.
inline constexpr size_t kHandshakeLimit = 65536;
// The most of an answer a client reads.
inline constexpr size_t kAnswerLimit = 8 * 1024 * 1024;
// The most of a request body the server accepts; its own clients send none.
inline constexpr size_t kBodyLimit = 4096;

// This process's id.
int64_t currentPid();
// True when a live process with this id exists that this user may open.
bool processExists(int64_t pid);
// Fails unless the file is owned by this user and nobody else may read or
// write it. On Windows files in the user's profile are private by the
// profile's own access list, so this checks nothing there.
Error checkOwnerOnly(const std::string& path);

// Makes config_dir private when needed and replaces the handshake file at
// path with h, readable by its owner only.
Error writeHandshake(const std::string& config_dir, const std::string& path, const Handshake& h);
// Replaces a file atomically with owner-only permission.
Error writeFile(const std::string& path, std::string_view text);
// Reads a plain file (never through a link) up to kHandshakeLimit bytes.
Result<std::string> readFile(const std::string& path);

// "2025-03-01T12:00:00Z" for now.
std::string utcNowRFC3339();

}  // namespace pellix::control::detail

#endif  // PELLIX_CONTROL_CONTROL_INTERNAL_H_
