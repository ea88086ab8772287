// The entry point in this process: a failure comes back as the exit code
// and the program goes on, so main can return it and whatever owns a
// resource gets to release it.
#include "cli.h"

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace pellix::cli {
namespace {

TEST(CliMainTest, ExitCodesComeBack) {
  testsupport::TempDir settings;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {"version", {"--version"}, 0},
      {"unknown command", {"bogus"}, 2},
      {"server address refused", {"status", "--server", "http://files.example.com"}, 1},
      {"argument check", {"holds"}, 1},
      {"needs a daemon", {"problems"}, 1},
  };
  EnvLookup env = [&](const char* name) -> std::string {
    return std::string(name) == "PELLIX_CONFIG_DIR" ? settings.Path() : "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"pellix-files"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Main(argv, env), c.want);
  }
}

}  // namespace
}  // namespace pellix::cli
