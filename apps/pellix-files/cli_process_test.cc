// Runs the built pellix-files program and checks what it prints and how it
// exits.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_test_util.h"
#include "options.h"

namespace pellix::cli {
namespace {

using testing::ChildResult;
using testing::CliProgram;
using testing::EnvVars;
using testing::RunChild;

// A settings folder for the child; the commands under test never write to
// it, so one shared folder is enough.
std::string settingsDir() {
  return (std::filesystem::temp_directory_path() / "pellix-cli-process-test").string();
}

// Runs the program with a settings folder always set, so a test cannot reach the daemon of the
// person running it. A PELLIX_CONFIG_DIR in env wins over the shared folder. A child that could
// not be run fails here, apart from the exit code checks of the caller.
ChildResult run(const std::vector<std::string>& args, EnvVars env = {}) {
  bool has_config = false;
  for (const auto& [k, v] : env) has_config = has_config || k == "PELLIX_CONFIG_DIR";
  if (!has_config) env.push_back({"PELLIX_CONFIG_DIR", settingsDir()});
  ChildResult r = RunChild(CliProgram(), args, env);
  EXPECT_EQ(r.failure, "");
  return r;
}

// One invocation and its exact result. env comes last with a default, so most rows can leave it
// out.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
  EnvVars env = {};
};

// Compares both streams byte for byte, so a message on the wrong stream fails too.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  ChildResult r = run(c.args, c.env);
  EXPECT_EQ(r.exitCode, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

TEST(CliProcessTest, UsageAndDispatch) {
  // The expected text comes from the function the program itself prints from, so rewording the
  // usage needs no change here.
  const std::string& usage = usageText();
  // Help words as the first argument exit 0, while an unknown word gets the same text with exit
  // code 2. In the row with --json first, --json is taken as the command word and status as its
  // argument, so the lookup fails. In the last row the options are parsed before the lookup, so
  // the parser's error is shown instead of the usage text.
  Case cases[] = {
      {"no argument", {}, 0, usage, ""},
      {"help", {"help"}, 0, usage, ""},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"unknown command", {"bogus"}, 2, usage, ""},
      {"command words are lower case", {"Status"}, 2, usage, ""},
      {"option before the command is the command word", {"--json", "status"}, 2, usage, ""},
      {"unknown command with options still parses them first", {"bogus", "--nope"}, 2, "",
       "unknown option: --nope\n"},
  };
  for (Case& c : cases) {
    // The parser's listing follows its error; only the first line is fixed.
    if (!c.err.empty()) {
      SCOPED_TRACE(c.name);
      ChildResult r = run(c.args);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      continue;
    }
    check(c);
  }
}

// Parse errors exit with 2 and leave standard output empty. A help option placed after the command
// is handled by the parser, so it also ends with 2 and writes to standard error, unlike the same
// option in first place.
TEST(CliProcessTest, OptionsThatDoNotParse) {
  struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {"status --code", {"status", "--code", "x"},
       "unknown option: --code\nUsage of pellix-files status:\n"},
      {"pause --wait", {"pause", "--wait"}, "unknown option: --wait\nUsage of pellix-files pause:\n"},
      {"missing value", {"status", "--root"},
       "option --root needs a value\nUsage of pellix-files status:\n"},
      {"-h after the command", {"status", "-h"}, "Usage of pellix-files status:\n"},
      {"--help after the command", {"signin", "--help"}, "Usage of pellix-files signin:\n"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, as the list of options follows it. The next check picks one
    // option out of that list to show that it was printed.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    EXPECT_NE(r.err.find("  --config-dir PATH\n"), std::string::npos) << r.err;
  }
}

// These checks come before any contact with a daemon, so the messages differ from the "not
// running" ones. In the first row option parsing ends at the folder name: --json stays a
// positional argument, which makes two where one is wanted.
TEST(CliProcessTest, ArgumentChecks) {
  const std::string holds = "Say what to do: pellix-files holds remove   or   pellix-files holds keep\n";
  Case cases[] = {
      {"select with a folder then --json", {"select", "Some Folder", "--json"}, 1, "",
       "Say which folder: pellix-files select \"Some Folder\"\n"},
      {"select without a folder", {"select"}, 1, "",
       "Say which folder: pellix-files select \"Some Folder\"\n"},
      {"deselect with two folders", {"deselect", "a", "b"}, 1, "",
       "Say which folder: pellix-files deselect \"Some Folder\"\n"},
      {"holds without an answer", {"holds"}, 1, "", holds},
      {"holds with a wrong answer", {"holds", "Remove"}, 1, "", holds},
      {"holds with two answers", {"holds", "keep", "keep"}, 1, "", holds},
  };
  for (const Case& c : cases) check(c);
}

// Without a daemon the commands that need one say so; none of them starts
// anything.
TEST(CliProcessTest, CommandsWithoutADaemon) {
  // Two texts for one state: commands that go through remote add the hint on how to start, while
  // the listing commands pass on the channel's own error.
  const std::string start = "Pellix-files is not running — start it with: pellix-files run\n";
  const std::string plain = "Pellix-files is not running\n";
  Case cases[] = {
      {"sync", {"sync", "--wait"}, 1, "", start},
      {"pause", {"pause"}, 1, "", start},
      {"resume", {"resume"}, 1, "", start},
      {"quit", {"quit"}, 1, "", start},
      {"holds remove", {"holds", "remove"}, 1, "", start},
      {"holds keep", {"holds", "keep"}, 1, "", start},
      {"select", {"select", "a b/\xC3\xBC"}, 1, "", start},
      {"deselect after --", {"deselect", "--", "-odd"}, 1, "", start},
      {"problems", {"problems"}, 1, "", plain},
      {"activity", {"activity", "--json"}, 1, "", plain},
      {"folders", {"folders"}, 1, "", plain},
  };
  for (const Case& c : cases) check(c);
}

TEST(CliProcessTest, VersionLine) {
  for (const char* word : {"--version", "-version", "version"}) {
    SCOPED_TRACE(word);
    ChildResult r = run({word});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("pellix-files 1.0.1 ", 0), 0u) << r.out;
    // Has to stop the test when it fails, because back() on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last byte, so there is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    EXPECT_NE(r.out.find(std::string(" ") + testing::kSystemWord + "/amd64 "), std::string::npos)
        << r.out;
  }
}

TEST(CliProcessTest, SettingsFolderFromTheSystem) {
  // Without --config-dir the per-user folder is looked up before dispatch; a
  // successful lookup lets the command run.
  std::string local = (std::filesystem::temp_directory_path() / "pellix-cli-localappdata").string();
  // Calls RunChild directly because run() would add PELLIX_CONFIG_DIR and so skip the lookup.
  ChildResult r = RunChild(CliProgram(), {"problems"}, {{"LOCALAPPDATA", local}});
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.exitCode, 1);
  // This message comes from the command itself, which shows that the lookup before it succeeded.
  EXPECT_EQ(r.err, "Pellix-files is not running\n");
}

TEST(CliProcessTest, BadServerAddress) {
  const std::string http_msg =
      "the server address must start with https:// (plain http is only allowed for a server on "
      "this computer)\n";
  // The address is checked before the command word: bogus ends with 1 and the address message
  // here, not with 2 and the usage text. The value " // " has nothing left once blanks and slashes
  // are trimmed, so its message ends after the colon and blank. The last row shows that scheme and
  // host may be in upper case, and gets as far as looking for the daemon.
  Case cases[] = {
      {"plain http to another computer", {"status", "--server", "http://files.example.com"}, 1, "",
       http_msg},
      {"from the environment, and before an unknown command", {"bogus"}, 1, "",
       "the server address must start with https://\n",
       {{"PELLIX_SERVER", "ftp://files.example.com"}}},
      {"only blanks and slashes", {"where", "--server", " // "}, 1, "",
       "that is not a usable server address: \n"},
      {"plain http on this computer is fine", {"problems", "--server", "HTTP://LOCALHOST:8080/"},
       1, "", "Pellix-files is not running\n"},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace pellix::cli
