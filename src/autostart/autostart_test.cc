/*
 * Checks the command texts and the desktop entry as plain strings. The quoting tests run tables of
 * program, arguments and expected text; the entry tests look for lines in the text that is built,
 * and pass ready texts to entryEnabled. The last test goes through the public calls against the
 * real setting of whoever runs it, so it compares two readings instead of expecting a fixed state.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include "autostart/autostart_internal.h"

namespace pellix::autostart {
namespace {

// In the case of the folder ending in a backslash, the blank forces quotes and the final backslash
// is doubled. Left single, it would escape the closing quote and the argument would not end there.
TEST(WindowsRunValue, Quoting) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"no arguments", "C:\\Apps\\app.exe", {}, "\"C:\\Apps\\app.exe\""},
      {"quote inside the path removed", "C:\\Ap\"ps\\app.exe", {}, "\"C:\\Apps\\app.exe\""},
      {"plain and spaced arguments", "C:\\Program Files\\Pellix\\tray.exe", {"--x", "a b"},
       "\"C:\\Program Files\\Pellix\\tray.exe\" --x \"a b\""},
      // The system must read every argument back as it was: quotes are
      // escaped, and so are backslashes before a quote or the closing quote.
      {"tab quoted, quotes inside escaped", "p.exe", {"a\t\"b\""}, "\"p.exe\" \"a\t\\\"b\\\"\""},
      {"quote in a plain argument escaped", "p.exe", {"x\"y"}, "\"p.exe\" \"x\\\"y\""},
      {"folder ending in a backslash", "p.exe", {"-config-dir", "C:\\My Settings\\"},
       "\"p.exe\" -config-dir \"C:\\My Settings\\\\\""},
      {"backslashes elsewhere stand", "p.exe", {"C:\\a\\b"}, "\"p.exe\" C:\\a\\b"},
      {"empty argument", "p.exe", {""}, "\"p.exe\" \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsRunValue(c.program, c.args), c.want);
  }
}

// Two layers of escaping add up: a backslash becomes two for the quoting and four for the file
// format, while "$" gets one backslash from the quoting, which the file format turns into two.
TEST(DesktopExec, Quoting) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"plain path", "/usr/bin/pellix-files-tray", {}, "\"/usr/bin/pellix-files-tray\""},
      {"space in the path", "/opt/Pellix Files/tray", {"--x"}, "\"/opt/Pellix Files/tray\" --x"},
      // A backslash is escaped for the quoting and again for the file format.
      {"characters escaped inside quotes", "/a/$b\"c`d\\e", {},
       "\"/a/\\\\$b\\\\\"c\\\\`d\\\\\\\\e\""},
      {"percent doubled", "/a/100%", {"50%"}, "\"/a/100%%\" 50%%"},
      {"argument with a space", "/t", {"a b"}, "\"/t\" \"a b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DesktopExec(c.program, c.args), c.want);
  }
}

// The desktop skips an entry whose TryExec program is missing: what keeps
// the entry of a removed program from starting at every sign-in.
TEST(DesktopEntry, NamesTheProgramToTry) {
  std::string text = detail::desktopEntry("/opt/Pellix Files/t\\x", {"-server", "http://a"});
  // TryExec holds a bare path, so its blank needs no quotes and its backslash is escaped once, to
  // two. The same backslash in the Exec line below becomes four.
  EXPECT_NE(text.find("\nTryExec=/opt/Pellix Files/t\\\\x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Pellix Files/t\\\\\\\\x\" -server http://a\n"),
            std::string::npos)
      << text;
}

// The first row ties writer and reader together: what desktopEntry writes must count as on. The
// hidden and switched-off rows have a valid command, so the flag alone must turn them off.
TEST(DesktopEntry, ReadBack) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"written entry", detail::desktopEntry("/usr/bin/t", {}), true},
      {"blank command", "[Desktop Entry]\nExec=   \n", false},
      {"hidden", "[Desktop Entry]\nExec=/t\nHidden=true\n", false},
      {"switched off", "[Desktop Entry]\nExec=/t\nX-GNOME-Autostart-enabled=false\n", false},
      {"no command", "[Desktop Entry]\nName=x\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::entryEnabled(c.text), c.want);
  }
}

TEST(Autostart, EmptyProgramWritesNothing) {
  // Starting at sign-in may be on or off on this machine, so the earlier reading is the only right
  // thing to compare with.
  auto before = Enabled();
  ASSERT_TRUE(before.ok()) << before.error().Text();
  for (const char* p : {"", "  \t"}) {
    Error e = Enable(p, {});
    EXPECT_EQ(e.Text(), "the path of the program is not known, so it cannot be started automatically");
  }
  auto after = Enabled();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace pellix::autostart
