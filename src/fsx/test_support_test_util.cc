#include "fsx/test_support_test_util.h"

#include "testsupport/child.h"

namespace pellix::fsx::testing {

int RunSelf(const std::string& gtest_filter, const std::string& env_name, const std::string& env_value) {
  testsupport::ChildOptions o;
  o.args = {testsupport::SelfProgram(), "--gtest_filter=" + gtest_filter};
  o.env = {{env_name, env_value}};
  Result<std::unique_ptr<testsupport::Child>> child = testsupport::Child::Start(o);
  if (!child.ok()) return -1;
  // A copy that has not finished by then is killed as the child goes.
  return (*child)->Wait(std::chrono::minutes(10)).value_or(-1);
}

}  // namespace pellix::fsx::testing
