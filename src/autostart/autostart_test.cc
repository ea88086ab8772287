#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include "autostart/autostart_internal.h"

namespace pellix::autostart {
namespace {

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
      {"tab quoted, quotes inside removed", "p.exe", {"a\t\"b\""}, "\"p.exe\" \"a\tb\""},
      {"quote in a plain argument kept", "p.exe", {"x\"y"}, "\"p.exe\" x\"y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsRunValue(c.program, c.args), c.want);
  }
}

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
