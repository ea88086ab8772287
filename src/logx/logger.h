// The program's rotating plain-text log.
//
// A Logger stamps each line with the UTC time to the millisecond, removes
// secrets from it (Redact), copies it to an optional mirror (the console's
// standard error in verbose mode) and appends it to the log file, renaming
// the file aside when it would pass its size limit: path.1 is the newest
// older file, path.<keep> the oldest; nothing older is kept. The log folder
// is private (0700) and every log file 0600.
//
// Thread-safe: any thread may call Print at any time. Time, formatting and
// redaction happen outside the logger's lock; writes, rotation and Close are
// serialised under it. Logging never fails its caller: write, rename and
// permission errors are swallowed. After Close lines are dropped.
#ifndef PELLIX_LOGX_LOGGER_H_
#define PELLIX_LOGX_LOGGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "fsx/fs.h"

namespace pellix::logx {

// The name of the log file inside the per-user log folder.
inline constexpr std::string_view kLogFileName = "pellix-files.log";

inline constexpr int64_t kDefaultMaxBytes = 4 * 1024 * 1024;
inline constexpr int kDefaultKeep = 3;

// Receives every finished line (with its line feed). Errors are the
// mirror's own business; the logger ignores them.
using Mirror = std::function<void(std::string_view line)>;

// What the engine and the other subsystems log through: one message per
// call, without a timestamp.
using LineFunc = std::function<void(std::string_view message)>;

// A mirror that writes to the process's standard error.
Mirror StderrMirror();

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Opens (creating with 0600) the log file at path for appending, after
  // making sure its folder exists and is private. An empty path writes to
  // the mirror only. max_bytes and keep take their defaults when not
  // positive; a null clock is the system clock (a given clock must outlive
  // the logger). Fails only on the folder or the file.
  static Result<std::shared_ptr<Logger>> New(std::string path, int64_t max_bytes = 0, int keep = 0,
                                             Mirror also = nullptr, const Clock* now = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line: the time, a space, the redacted message without its
  // trailing line feeds, a line feed.
  void Print(std::string_view message);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // A function that calls Print; it keeps the logger alive.
  LineFunc Log();

  // The log file's path ("" when writing to the mirror only).
  const std::string& Path() const { return path_; }

  // Stops logging and closes the file; returns the error of closing it.
  // Later calls of Print drop their lines; closing again returns ok.
  Error Close();

 private:
  Logger(std::string path, int64_t max_bytes, int keep, Mirror also, const Clock* now);
  void rotate() PELLIX_REQUIRES(mu_);

  const std::string path_;
  const int64_t max_bytes_;
  const int keep_;
  const Mirror also_;
  const Clock* const now_;

  Mutex mu_;
  std::unique_ptr<fsx::File> file_ PELLIX_GUARDED_BY(mu_);
  int64_t size_ PELLIX_GUARDED_BY(mu_) = 0;
  bool closed_ PELLIX_GUARDED_BY(mu_) = false;
};

// Logger::Log() of the logger, or a function that drops every line when
// there is no logger.
LineFunc LogOf(const std::shared_ptr<Logger>& logger);

// One log line: "2025-03-07 14:05:09.042 " + Redact(message without trailing
// line feeds) + "\n".
std::string FormatLine(Clock::TimePoint t, std::string_view message);

}  // namespace pellix::logx

#endif  // PELLIX_LOGX_LOGGER_H_
