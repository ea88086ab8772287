// Helpers for the state store's tests: child copies of the test program (to
// hold a database from another process, or to be killed in the middle of a
// write). Temporary folders and waits come from testsupport.
#ifndef PELLIX_STATE_STORE_TEST_UTIL_H_
#define PELLIX_STATE_STORE_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pellix::state::testing {

// The environment variable that turns a copy of the test program into a
// child helper; its value is "<mode>|<argument>".
inline constexpr const char* kChildVariable = "PELLIX_STATE_TEST_CHILD";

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

}  // namespace pellix::state::testing

#endif  // PELLIX_STATE_STORE_TEST_UTIL_H_
