/*
 * Checks the command line from end to end: the exact usage text, the reading of environment
 * values, and what parseCommandLine makes of a command, its arguments and its environment. The
 * environment is a map wrapped in a lookup function, so the process's own variables cannot change
 * a result. Successful parses are compared with a complete expected Globals plus the positional
 * arguments, failures with exit code 2 and the start of the error output. Option help is searched
 * for in that same error output, because asking for help also ends with code 2.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <map>

#include "version/version.h"

namespace pellix::cli {
namespace {

// The lookup owns its map, so it stays usable after the argument is gone. A name that is not
// listed reads as "", which is how EnvLookup reports an unset variable.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UsageTextTest, ByteExact) {
  // The dash in the first line is spelled as its three UTF-8 bytes, so the expected text does not
  // depend on how the compiler reads the source. A hex escape takes in every hex digit that
  // follows it; the blank after \x94 ends it there.
  const std::string want =
      "pellix-files \xE2\x80\x94 keep a folder in sync with Pellix Files\n"
      "\n"
      "  pellix-files run                    keep the folder in sync (the daemon)\n"
      "  pellix-files signin [--code CODE]   sign in through the browser, or with a pairing code\n"
      "  pellix-files signout\n"
      "  pellix-files status [--json]\n"
      "  pellix-files sync                   look for changes now\n"
      "  pellix-files pause | resume\n"
      "  pellix-files problems               what is not syncing, and why\n"
      "  pellix-files activity               what changed recently\n"
      "  pellix-files folders                selective sync: what is ticked\n"
      "  pellix-files select FOLDER          sync a folder again\n"
      "  pellix-files deselect FOLDER        stop syncing a folder\n"
      "  pellix-files holds remove|keep      answer the \"N files disappeared\" question\n"
      "  pellix-files where                  print the folder, config, log and state locations\n"
      "  pellix-files --version\n"
      "\n"
      "Options (any command):\n"
      "  --server URL        the server to talk to (env PELLIX_SERVER)\n"
      "  --root PATH         the folder to sync (env PELLIX_SYNC_ROOT)\n"
      "  --config-dir PATH   where settings and the sync state live (env PELLIX_CONFIG_DIR)\n"
      "  --log PATH          the log file (env PELLIX_LOG)\n"
      "  --no-keyring        keep the sign-in in a protected file, not the OS credential store\n"
      "  -v                  also print the log to the terminal\n"
      "  --json              machine-readable output\n";
  EXPECT_EQ(usageText(), want);
}

// The value is compared whole: " yes" is off because white space is not trimmed first, and "y" is
// off because a prefix is not enough.
TEST(EnvBoolTest, OnlyOneTrueAndYesAreOn) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"1", true},   {"true", true}, {"TRUE", true}, {"yes", true}, {"Yes", true},
      {"on", false}, {"0", false},   {"", false},    {"y", false},  {" yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(envBool(c.value), c.want);
  }
}

TEST(UpdateURLTest, EnvironmentOrTheFixedDefault) {
  // With nothing set the fixed address comes back; the next check sets only the server variable
  // and must get the same address.
  EXPECT_EQ(updateURL(envOf({})), "https://files.pellix.example/desktop/latest.json");
  // The manifest does not follow the server address.
  EXPECT_EQ(updateURL(envOf({{"PELLIX_SERVER", "https://other.example"}})),
            "https://files.pellix.example/desktop/latest.json");
  EXPECT_EQ(updateURL(envOf({{"PELLIX_UPDATE_URL", "https://u.example/m.json"}})),
            "https://u.example/m.json");
}

TEST(ParseCommandLineTest, Options) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Globals want;
    std::vector<std::string> rest;
  };
  // Builds an expected result from the defaults, with only the differences applied by `fill`. The
  // server is set first because a parse that names no server still yields the built-in address,
  // not an empty string.
  auto g = [](auto&& fill) {
    Globals x;
    x.server = version::kDefaultServer;
    fill(x);
    return x;
  };
  auto none = [](Globals&) {};
  // Each row gives name, command, arguments, environment, expected options and positional
  // arguments. Some rows pin choices that are easy to break: "--root -odd" takes the next argument
  // as its value although it starts with a dash; "--" is dropped from the positional arguments
  // while "-" stays in them; and "--no-keyring=false" must switch off a default that the
  // environment turned on.
  Case cases[] = {
      {"defaults", "status", {}, {}, g(none), {}},
      {"one and two dashes, = and next argument",
       "status",
       {"-server", "https://a.example", "--root=/r", "-config-dir=/c", "--log", "/l", "-v",
        "--no-keyring", "-json"},
       {},
       g([](Globals& x) {
         x.server = "https://a.example";
         x.root = "/r";
         x.configDir = "/c";
         x.logFile = "/l";
         x.verbose = x.noKeyring = x.jsonOut = true;
       }),
       {}},
      {"stops at the first positional argument",
       "select",
       {"--json", "My Folder", "--root", "/x"},
       {},
       g([](Globals& x) { x.jsonOut = true; }),
       {"My Folder", "--root", "/x"}},
      {"a lone -- ends the options and is dropped",
       "select",
       {"--", "--json"},
       {},
       g(none),
       {"--json"}},
      {"a lone - is positional", "select", {"-", "-v"}, {}, g(none), {"-", "-v"}},
      {"an option value may start with a dash",
       "status",
       {"--root", "-odd"},
       {},
       g([](Globals& x) { x.root = "-odd"; }),
       {}},
      {"flag with an explicit value", "status", {"--json=false", "-v=true"}, {},
       g([](Globals& x) { x.verbose = true; }), {}},
      {"environment defaults",
       "status",
       {},
       {{"PELLIX_SERVER", "https://env.example"},
        {"PELLIX_SYNC_ROOT", "/sr"},
        {"PELLIX_CONFIG_DIR", "/cd"},
        {"PELLIX_LOG", "/lg"},
        {"PELLIX_NO_KEYRING", "Yes"}},
       g([](Globals& x) {
         x.server = "https://env.example";
         x.root = "/sr";
         x.configDir = "/cd";
         x.logFile = "/lg";
         x.noKeyring = true;
       }),
       {}},
      {"the command line wins over the environment",
       "status",
       {"--server", "https://cli.example", "--no-keyring=false"},
       {{"PELLIX_SERVER", "https://env.example"}, {"PELLIX_NO_KEYRING", "1"}},
       g([](Globals& x) { x.server = "https://cli.example"; }),
       {}},
      {"PELLIX_NO_KEYRING=on is off", "status", {}, {{"PELLIX_NO_KEYRING", "on"}}, g(none), {}},
      {"server is trimmed and loses every trailing slash",
       "status",
       {"--server", "  https://a.example/x/// \t"},
       {},
       g([](Globals& x) { x.server = "https://a.example/x"; }),
       {}},
      {"signin takes --code", "signin", {"--code", "ABCD-1234"}, {},
       g([](Globals& x) { x.code = "ABCD-1234"; }), {}},
      {"sync takes --wait", "sync", {"--wait"}, {}, g([](Globals& x) { x.wait = true; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine p = parseCommandLine(c.command, c.args, envOf(c.env));
    // The parser's own message is printed on failure. ASSERT leaves the whole test, so the rows
    // after a failed parse are not run.
    ASSERT_EQ(p.exitCode, 0) << p.errorOutput;
    // Fields are compared one at a time so that a failure names the option. A field added to
    // Globals needs its own line here, or no row will check it.
    EXPECT_EQ(p.globals.server, c.want.server);
    EXPECT_EQ(p.globals.root, c.want.root);
    EXPECT_EQ(p.globals.configDir, c.want.configDir);
    EXPECT_EQ(p.globals.logFile, c.want.logFile);
    EXPECT_EQ(p.globals.verbose, c.want.verbose);
    EXPECT_EQ(p.globals.noKeyring, c.want.noKeyring);
    EXPECT_EQ(p.globals.jsonOut, c.want.jsonOut);
    EXPECT_EQ(p.globals.code, c.want.code);
    EXPECT_EQ(p.globals.wait, c.want.wait);
    EXPECT_EQ(p.args, c.rest);
  }
}

// Every failure, and help too, must give code 2 and the option listing. An error puts one line
// before the listing; help puts nothing there, so its expected first line is empty.
TEST(ParseCommandLineTest, Failures) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string first_line;  // empty: only the listing
  } cases[] = {
      {"unknown option", "status", {"--nope"}, "unknown option: --nope\n"},
      {"--code belongs to signin", "status", {"--code", "x"}, "unknown option: --code\n"},
      {"--wait belongs to sync", "pause", {"--wait"}, "unknown option: --wait\n"},
      {"missing value", "status", {"--server"}, "option --server needs a value\n"},
      {"bad flag value", "status", {"--json=maybe"},
       "invalid value \"maybe\" for option --json: it takes no value, or true or false\n"},
      {"three dashes", "status", {"---json"}, "bad option syntax: ---json\n"},
      {"-h", "status", {"-h"}, ""},
      {"--help", "sync", {"--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty environment matters: the listing shows defaults taken from it, and the check below
    // expects the built-in server address.
    ParsedCommandLine p = parseCommandLine(c.command, c.args, envOf({}));
    EXPECT_EQ(p.exitCode, 2);
    std::string heading = "Usage of pellix-files " + c.command + ":\n";
    // Only the start of the output is compared. For "--nope" that is 23 characters of error line
    // plus 30 of heading, so the first 53 must match; an output shorter than that simply compares
    // unequal.
    EXPECT_EQ(p.errorOutput.substr(0, c.first_line.size() + heading.size()),
              c.first_line + heading);
    // The listing must also follow the heading, tested by one option that every command takes. Its
    // entry shows the layout: name and placeholder, then the help indented on the next line, then
    // a text default in quotes.
    EXPECT_NE(p.errorOutput.find("  --server URL\n        the Pellix Files server to talk to "
                                 "(default \"https://files.pellix.example\")\n"),
              std::string::npos)
        << p.errorOutput;
  }
}

TEST(ParseCommandLineTest, ListingShowsEnvironmentDefaultsAndCommandOptions) {
  // The environment values become the options' defaults before parsing, so the listing printed for
  // -h shows them. The log option's help already holds a "(default: ...)" remark of its own, hence
  // the two brackets in a row.
  ParsedCommandLine p = parseCommandLine(
      "signin", {"-h"}, envOf({{"PELLIX_NO_KEYRING", "true"}, {"PELLIX_LOG", "/tmp/x.log"}}));
  EXPECT_NE(p.errorOutput.find("the log file (default: the per-user log folder) (default "
                               "\"/tmp/x.log\")\n"),
            std::string::npos)
      << p.errorOutput;
  // A flag's default is shown without quotes, unlike a text default.
  EXPECT_NE(p.errorOutput.find("instead of the OS credential store (default true)\n"),
            std::string::npos);
  // Listed because the command is signin. The line must end right after the help, since the code
  // has no default to show.
  EXPECT_NE(p.errorOutput.find("  --code CODE\n        sign in with a pairing code instead of a "
                               "browser\n"),
            std::string::npos);
  // Empty defaults are not shown.
  EXPECT_EQ(p.errorOutput.find("(default \"\")"), std::string::npos);
}

}  // namespace
}  // namespace pellix::cli
