/*
 * Tests the option parser, the arguments for a start at sign-in, and the JSON form of the tray
 * settings. The option tables feed ParseOptions from a map instead of the real environment, so
 * variables set on the test machine cannot change a result. The settings test checks the exact
 * text, a round trip, and which inputs decoding refuses.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "settings.h"

namespace pellix::trayapp {
namespace {

TEST(Options, ArgumentsOverTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string server, root;
    bool no_keyring, version;
    // When not empty, parsing must fail with exactly this text, and the expected values before it
    // are not looked at.
    std::string error;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "https://files.pellix.example", "", false, false, ""},
      {"environment", {}, {{"PELLIX_SERVER", "http://127.0.0.1:5"}, {"PELLIX_NO_KEYRING", "Yes"}},
       "http://127.0.0.1:5", "", true, false, ""},
      {"boolean environment needs a true word", {}, {{"PELLIX_NO_KEYRING", "on"}},
       "https://files.pellix.example", "", false, false, ""},
      {"single and double dashes, = and separate values",
       {"-server=http://a", "--root", "/r", "--no-keyring", "-version"},
       {{"PELLIX_SYNC_ROOT", "/env"}}, "http://a", "/r", true, true, ""},
      {"option turns a boolean off", {"-no-keyring=false"}, {{"PELLIX_NO_KEYRING", "1"}},
       "https://files.pellix.example", "", false, false, ""},
      {"unknown option", {"-nope"}, {}, "", "", false, false,
       "flag provided but not defined: -nope"},
      {"missing value", {"-root"}, {}, "", "", false, false, "flag needs an argument: -root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned pointer refers to a string inside the case's own map, which outlives the call.
    // A name the map lacks gives null, the same as an unset variable.
    auto o = ParseOptions(c.args, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().Text(), c.error);
      // A failed result holds no options, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_EQ(o->server, c.server);
    EXPECT_EQ(o->root, c.root);
    EXPECT_EQ(o->no_keyring, c.no_keyring);
    EXPECT_EQ(o->version, c.version);
  }
}

TEST(Options, HelpIsAskedFor) {
  // Both names work with one or two dashes. The null passed as Getenv makes ParseOptions skip the
  // environment.
  for (const char* a : {"-help", "--help", "-h", "--h"}) {
    SCOPED_TRACE(a);
    auto o = ParseOptions({a}, nullptr);
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_TRUE(o->help);
  }
  auto o = ParseOptions({"-server", "http://a"}, nullptr);
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->help);
}

TEST(Options, AutostartCarriesWhatTheNextStartNeeds) {
  // AutostartArgs resolves the relative path against the current folder as well, so the working
  // folder must stay the same until the cases have run.
  const std::string abs_cfg = std::filesystem::absolute("rel/cfg").string();
  // Absolute on either system ("/c" has no drive on Windows).
  const std::string c_dir = std::filesystem::absolute("c").string();
  const std::string e_dir = std::filesystem::absolute("e").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Compared as a whole, so order counts: server, settings folder, then credential store. In the
    // "options" case -root and -log are given but must not come back.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"defaults pass nothing", {}, {}, {}},
      {"options",
       {"-server", "http://127.0.0.1:5", "-config-dir", c_dir, "-no-keyring", "-root", "/r",
        "-log", "/l"},
       {},
       {"-server", "http://127.0.0.1:5", "-config-dir", c_dir, "-no-keyring"}},
      // The environment of this start is gone at the next sign-in.
      {"environment",
       {},
       {{"PELLIX_SERVER", "http://s"}, {"PELLIX_CONFIG_DIR", e_dir}, {"PELLIX_NO_KEYRING", "1"}},
       {"-server", "http://s", "-config-dir", e_dir, "-no-keyring"}},
      {"relative settings folder made absolute", {"-config-dir", "rel/cfg"}, {},
       {"-config-dir", abs_cfg}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ParseOptions(c.args, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(o.ok()) << o.error().Text();
    // The parsed address serves as the address in use, so the defaults case matches the built-in
    // server and yields no -server argument.
    EXPECT_EQ(AutostartArgs(*o, o->server), c.want);
  }
}

TEST(Settings, FileForm) {
  traySettings s;
  s.welcome_shown = true;
  // Pins the key order, the two-space indent and the final line feed, and that false values are
  // written too rather than left out.
  EXPECT_EQ(EncodeSettings(s),
            "{\n  \"first_sync_notified\": false,\n  \"autostart_decided\": false,\n"
            "  \"welcome_shown\": true,\n  \"folders_offered\": false,\n"
            "  \"sign_in_file_told\": false\n}\n");
  // Decoding the encoded text must restore every member, which the defaulted comparison checks,
  // including members added later.
  auto back = DecodeSettings(EncodeSettings(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"missing keys are false", "{\"folders_offered\": true}", true},
      {"not JSON", "{nope", false},
      {"not an object", "[true]", false},
      {"not a boolean", "{\"welcome_shown\": \"yes\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared here, not the decoded values or the error text.
    EXPECT_EQ(DecodeSettings(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace pellix::trayapp
