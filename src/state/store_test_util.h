// Helpers for the state store's tests: temporary folders and child copies
// of the test program (to hold a database from another process, or to be
// killed in the middle of a write).
#ifndef PELLIX_STATE_STORE_TEST_UTIL_H_
#define PELLIX_STATE_STORE_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace pellix::state::testing {

// The environment variable that turns a copy of the test program into a
// child helper; its value is "<mode>|<argument>".
inline constexpr const char* kChildVariable = "PELLIX_STATE_TEST_CHILD";

// A fresh, empty folder below the system's temporary folder, removed again
// by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A running copy of this test program in child mode.
class Child {
 public:
  // Starts the program with kChildVariable set to mode + "|" + argument.
  static Result<std::unique_ptr<Child>> Start(const std::string& mode,
                                              const std::string& argument);
  ~Child();
  // Waits up to `limit` for the child to end; its exit code, or -1 when it
  // was killed or is still running.
  int Wait(std::chrono::milliseconds limit);
  // Kills the child at once (SIGKILL on POSIX) and reaps it.
  void Kill();

  struct Handle;

 private:
  explicit Child(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// Waits until cond() holds, checking every few milliseconds, up to limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

bool FileExists(const std::string& path);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

// True when running under Wine rather than Windows or Linux.
bool UnderWine();

}  // namespace pellix::state::testing

#endif  // PELLIX_STATE_STORE_TEST_UTIL_H_
