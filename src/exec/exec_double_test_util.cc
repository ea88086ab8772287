// The executor's test fixture against the service double (see
// exec_double_test_util.h).
#include "exec/exec_double_test_util.h"

namespace pellix::exec::testing {

// Changes the double's tree directly, past the client the executor uses, as another device would.
// Ids travel as decimal strings and are turned back with std::stoll, so the empty string PutRemote
// returns on failure would make the other two throw.
std::string ExecDoubleTest::PutRemote(const std::string& path, const std::string& content,
                                      int64_t mtime_ms) {
  int64_t id = svc_.PutFile(path, content, mtime_ms);
  EXPECT_NE(id, 0) << "something is in the way of " << path;
  return id == 0 ? std::string() : std::to_string(id);
}

void ExecDoubleTest::RenameRemote(const std::string& id, const std::string& name) {
  EXPECT_TRUE(svc_.RenameItem(std::stoll(id), name)) << "renaming " << id << " to " << name;
}

void ExecDoubleTest::DeleteRemote(const std::string& id) {
  EXPECT_TRUE(svc_.DeleteItem(std::stoll(id))) << "deleting " << id;
}

}  // namespace pellix::exec::testing
