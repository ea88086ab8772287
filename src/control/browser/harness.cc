// The control channel with a recording back end, for the browser test. It
// serves in a fresh settings folder, prints "port <n>" and then answers one
// command per input line:
//   check   the console's own client dials and asks for the status; prints
//           "ok" or "error <text>"
//   calls   prints each command run other than /status, then "end"
//   quit    closes the server and exits
#include <iostream>
#include <string>

#include "control/control.h"
#include "control/control_test_util.h"

int main() {
  using namespace pellix::control;
  testing::TempDir dir;
  testing::RecordingCommands commands;
  auto server = Server::Serve(dir.Path(), "/sync/root", "1.0.0", commands);
  if (!server.ok()) {
    std::cerr << "serve: " << server.error().Text() << std::endl;
    return 1;
  }
  std::cout << "port " << server.value()->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "check") {
      auto c = Client::Dial(dir.Path());
      pellix::Result<std::string> r =
          c.ok() ? c.value()->Call("/status") : pellix::Result<std::string>(c.error());
      std::cout << (r.ok() ? "ok" : "error " + r.error().Text()) << std::endl;
    } else if (line == "calls") {
      for (const std::string& call : commands.changes()) std::cout << "call " << call << "\n";
      std::cout << "end" << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  return server.value()->Close().ok() ? 0 : 1;
}
