// The executor's test fixture against the in-process service double: per
// test a fresh double and its client, beside what every executor fixture
// has (a real sync folder, a real state store; exec_fixture_test_util.h).
// For tests of what the executor does with the answers of the service, not
// of how they travel: no server process, no HTTP.
#ifndef PELLIX_EXEC_EXEC_DOUBLE_TEST_UTIL_H_
#define PELLIX_EXEC_EXEC_DOUBLE_TEST_UTIL_H_

#include <string>

#include "api/testing/service_double.h"
#include "exec/exec_fixture_test_util.h"

namespace pellix::exec::testing {

class ExecDoubleTest : public ExecFixture {
 public:
  using RemoteListing = api::testing::ServiceDouble::Listing;
  using RemoteEntry = api::testing::ServiceDouble::Entry;

  api::Client& Remote() override { return client_; }

  // Server files, by path, as another device puts and changes them.
  std::string PutRemote(const std::string& path, const std::string& content, int64_t mtime_ms = 0);
  void RenameRemote(const std::string& id, const std::string& name);
  void DeleteRemote(const std::string& id);
  RemoteListing RemoteTree() { return svc_.List(); }
  const RemoteEntry* RemoteItem(const RemoteListing& t, const std::string& path) {
    return t.Find(path);
  }

  // Chunks of the size the server fixture's uploads use.
  api::testing::ServiceDouble svc_{api::testing::ServiceDouble::Options{.chunk_size = 65536}};
  api::testing::DoubleClient client_{&svc_};
};

}  // namespace pellix::exec::testing

#endif  // PELLIX_EXEC_EXEC_DOUBLE_TEST_UTIL_H_
