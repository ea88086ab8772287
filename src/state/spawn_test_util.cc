/*
 * Starts a child process through testsupport, handing it mode and argument in a single environment
 * variable, joined by a bar.
 */
#include "state/store_test_util.h"

namespace pellix::state::testing {

Result<std::unique_ptr<testsupport::Child>> StartChild(const std::string& mode,
                                                       const std::string& argument) {
  testsupport::ChildOptions o;
  o.args = {testsupport::SelfProgram()};
  o.env = {{kChildVariable, mode + "|" + argument}};
  return testsupport::Child::Start(o);
}

}  // namespace pellix::state::testing
