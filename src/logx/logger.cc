#include "logx/logger.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/calendar.h"
#include "base/text.h"
#include "fsx/private_file.h"
#include "logx/redact.h"

namespace pellix::logx {

std::string FormatLine(Clock::TimePoint t, std::string_view message) {
  CivilTime c = CivilFromTime(t);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = StrFormat("%04lld-%02u-%02u %02u:%02u:%02u.%03u ", static_cast<long long>(c.date.year),
                               c.date.month, c.date.day, c.hour, c.minute, c.second,
                               static_cast<unsigned>(c.nanosecond / 1000000));
  line += Redact(message);
  line.push_back('\n');
  return line;
}

Mirror StderrMirror() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

Logger::Logger(std::string path, int64_t max_bytes, int keep, Mirror also, const Clock* now)
    : path_(std::move(path)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      keep_(keep > 0 ? keep : kDefaultKeep),
      also_(std::move(also)),
      now_(now != nullptr ? now : &SystemClock()) {}

Logger::~Logger() {
  MutexLock lock(mu_);
  if (file_) (void)file_->Close();
}

namespace {

// Log files are private; the protection is applied again after every open
// and rotation so a file made by an older copy or by hand is mended too.
constexpr fsx::FileMode kFileBits = 0600;

}  // namespace

Result<std::shared_ptr<Logger>> Logger::New(std::string path, int64_t max_bytes, int keep, Mirror also,
                                            const Clock* now) {
  std::shared_ptr<Logger> l(new Logger(std::move(path), max_bytes, keep, std::move(also), now));
  if (l->path_.empty()) return l;
  // A folder that is a shortcut to a real folder is used; its warning is for
  // the engine's settings check to show, not for the log to stop on.
  Result<std::string> warning = fsx::EnsurePrivateDir(fsx::ParentDir(l->path_));
  if (!warning.ok()) return Error::Wrap(warning.error(), "could not open the log file");
  Result<std::unique_ptr<fsx::File>> f = fsx::OpenAppend(l->path_, kFileBits);
  if (!f.ok()) return Error::Wrap(f.error(), "could not open the log file");
  (void)fsx::SecureFile(l->path_, kFileBits);
  MutexLock lock(l->mu_);
  l->file_ = std::move(*f);
  Result<fsx::FileInfo> st = l->file_->Stat();
  l->size_ = st.ok() ? st->size : 0;
  return l;
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLine(now_->Now(), message);
  MutexLock lock(mu_);
  if (closed_) return;
  if (also_) also_(line);
  if (!file_) return;
  const int64_t n = static_cast<int64_t>(line.size());
  // An empty file is never rotated aside: a line longer than the limit goes
  // whole into the fresh file instead of pushing an empty one into the
  // history and the oldest kept file out of it.
  if (size_ > 0 && size_ + n > max_bytes_) rotate();
  if (!file_) return;
  // A failed write may have put part of the line in; the file's own length
  // is then the best count.
  if (file_->Write(line).ok()) {
    size_ += n;
  } else if (Result<fsx::FileInfo> st = file_->Stat(); st.ok()) {
    size_ = st->size;
  }
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StrFormatV(fmt, ap);
  va_end(ap);
  Print(message);
}

void Logger::rotate() {
  (void)file_->Close();
  file_.reset();
  fsx::FS& fs = fsx::RealFs();
  for (int n = keep_ - 1; n >= 1; --n) {
    (void)fs.Rename(StrFormat("%s.%d", path_.c_str(), n), StrFormat("%s.%d", path_.c_str(), n + 1));
  }
  (void)fs.Rename(path_, path_ + ".1");
  for (int i = 1; i <= keep_; ++i) {
    (void)fsx::SecureFile(StrFormat("%s.%d", path_.c_str(), i), kFileBits);
  }
  Result<std::unique_ptr<fsx::File>> f = fsx::OpenAppend(path_, kFileBits);
  if (!f.ok()) return;  // later lines reach the mirror only
  (void)fsx::SecureFile(path_, kFileBits);
  file_ = std::move(*f);
  size_ = 0;
}

LineFunc Logger::Log() {
  std::shared_ptr<Logger> self = shared_from_this();
  return [self](std::string_view message) { self->Print(message); };
}

Error Logger::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (!file_) return Error();
  Error err = file_->Close();
  file_.reset();
  return err;
}

LineFunc LogOf(const std::shared_ptr<Logger>& logger) {
  if (!logger) return [](std::string_view) {};
  return logger->Log();
}

}  // namespace pellix::logx
