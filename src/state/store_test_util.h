// Helpers for the state store's tests: child copies of the test program (to
// hold a database from another process, or to be killed in the middle of a
// write). Temporary folders and waits come from testsupport.
#ifndef PELLIX_STATE_STORE_TEST_UTIL_H_
#define PELLIX_STATE_STORE_TEST_UTIL_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "testsupport/child.h"

namespace pellix::state::testing {

// The environment variable that turns a copy of the test program into a
// child helper; its value is "<mode>|<argument>".
inline constexpr const char* kChildVariable = "PELLIX_STATE_TEST_CHILD";

// Starts a copy of this test program in child mode: kChildVariable set to
// mode + "|" + argument, its output this program's.
Result<std::unique_ptr<testsupport::Child>> StartChild(const std::string& mode,
                                                       const std::string& argument);

}  // namespace pellix::state::testing

#endif  // PELLIX_STATE_STORE_TEST_UTIL_H_
