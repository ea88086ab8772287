// Environment variables for one test: ScopedEnv sets (or clears) a variable
// and puts the previous value back when it goes out of scope.
//
// The environment is the process's: tests that use these must not run in
// parallel threads of one program (GoogleTest runs a program's tests one at
// a time).
#ifndef PELLIX_TESTSUPPORT_SCOPED_ENV_H_
#define PELLIX_TESTSUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace pellix::testsupport {

// The variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable; nullopt clears it. On Windows both the system's copy
// and the C runtime's are changed, so getenv() and GetEnvironmentVariableW
// agree.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  // value nullopt: the variable is cleared for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_SCOPED_ENV_H_
