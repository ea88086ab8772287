// On Windows the test programs do not start a server: they attach to one
// named by PELLIX_TEST_SERVER_URL (see Start).
#include "server_process.h"

namespace pellix::localserver::testing {

Error ServerProcess::spawn(const std::vector<std::string>&) {
  return Error::New(
      "no local test server: set PELLIX_TEST_SERVER_URL and PELLIX_TEST_SERVER_ADMIN_TOKEN to a "
      "running pellix-local-server");
}

void ServerProcess::stop() {}

}  // namespace pellix::localserver::testing
