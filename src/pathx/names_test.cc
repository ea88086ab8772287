/*
 * Pins the exact results of the name checks and name generators, refusal wording included, so a
 * reworded reason fails here. Most tests loop over a table of inputs and expected results;
 * SCOPED_TRACE attaches the row to a failure and EXPECT lets the later rows still run. Where a
 * check returns a NameCheck, an empty expected reason stands for acceptance and both fields are
 * compared. The tests share no state and can run in any order.
 */
#include "pathx/names.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "pathx/path.h"

namespace pellix::pathx {
namespace {

// Several ignored names are paired with a near miss that must still sync. Letter case does not
// matter ("Setup.TMP"), but the whole shape does: "thumbs.db.txt" is an ordinary file. A swap file
// needs a leading dot and something before ".swp", so ".a.swp" is ignored while ".swp" and
// "notes.swp" are not.
TEST(IsIgnoredTest, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"Thumbs.DB", true},
      {"Desktop.ini", true},
      {".DS_Store", true},
      {"Icon\r", true},
      {"$RECYCLE.BIN", true},
      {"~$report.docx", true},
      {"._photo.jpg", true},
      {".~lock.notes.odt#", true},
      {".notes.txt.swp", true},
      {".a.swp", true},
      {"movie.mkv.part", true},
      {"Setup.TMP", true},
      {".tmp", true},
      {"x.crdownload", true},
      {".pellix-tmp", true},
      {".pellix-sync", true},
      {"", true},
      {".", true},
      {"..", true},
      {".swp", false},
      {".a.sw", false},
      {"notes.swp", false},
      {".~lock.notes.odt", false},
      {"thumbs.db.txt", false},
      {"Icon", false},
      {"report.docx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    EXPECT_EQ(IsIgnored(c.name), c.want);
  }
}

// The verdict depends on the system: "a:b" passes on Linux and is refused on macOS. Windows device
// names match in either letter case and also with one extension, so "aux.txt" is refused but
// "con.tar.gz" is accepted. With several forbidden characters the first one is reported.
TEST(ValidForOSTest, Table) {
  struct Case {
    const char* label;
    // A std::string because one row holds a NUL byte: std::string("a\0b", 3) keeps all three
    // bytes, where a C string would end after "a".
    std::string name;
    OS os;
    std::string reason;  // empty: accepted
  };
  // One past the limit of 255. The letters are ASCII, so the length is 256 whether a rule counts
  // bytes or characters.
  const std::string long256(256, 'a');
  // A hex escape takes in every hex digit after it, so "\xBF" "a" has to stay two literals.
  const Case cases[] = {
      {"empty", "", OS::kLinux, "the name is empty"},
      {"dot", ".", OS::kWindows, "the name is reserved"},
      {"dotdot", "..", OS::kLinux, "the name is reserved"},
      {"slash", "a/b", OS::kLinux, "the name contains \"/\""},
      {"nul", std::string("a\0b", 3), OS::kLinux, "the name contains a NUL byte"},
      {"invalid utf8", "a\xC3", OS::kLinux, "the name is not valid text"},
      {"soft hyphen", "in\xC2\xAD" "voice.pdf", OS::kLinux,
       "the name contains an invisible character (U+AD) that would make it display as something else"},
      {"bidi override", "a\xE2\x80\xAEtxt.exe", OS::kWindows,
       "the name contains an invisible character (U+202E) that would make it display as something else"},
      {"bom", "\xEF\xBB\xBF" "a", OS::kMacOS,
       "the name contains an invisible character (U+FEFF) that would make it display as something else"},
      {"zero width space", "a\xE2\x80\x8B", OS::kLinux,
       "the name contains an invisible character (U+200B) that would make it display as something else"},
      {"mac colon", "a:b", OS::kMacOS, "macOS does not allow \":\" in file names"},
      {"linux colon", "a:b", OS::kLinux, ""},
      {"linux aux", "aux", OS::kLinux, ""},
      {"linux long", long256, OS::kLinux, "the name is longer than 255 bytes"},
      {"unknown os is linux", "a:b", static_cast<OS>(9), ""},
      {"windows aux.txt", "aux.txt", OS::kWindows, "\"aux.txt\" is a reserved device name on Windows"},
      {"windows COM1", "COM1", OS::kWindows, "\"COM1\" is a reserved device name on Windows"},
      {"windows CON.txt", "CON.txt", OS::kWindows, "\"CON.txt\" is a reserved device name on Windows"},
      {"windows lpt1", "lpt1", OS::kWindows, "\"lpt1\" is a reserved device name on Windows"},
      {"windows conin$", "CONIN$", OS::kWindows, "\"CONIN$\" is a reserved device name on Windows"},
      {"windows con.tar.gz", "con.tar.gz", OS::kWindows, ""},
      {"windows trailing dot", "name.", OS::kWindows, "Windows does not allow names ending in a dot or a space"},
      {"windows trailing space", "name ", OS::kWindows,
       "Windows does not allow names ending in a dot or a space"},
      {"windows lt", "a<b", OS::kWindows, "Windows does not allow \"<\" in file names"},
      {"windows first bad char", "a?b:c", OS::kWindows, "Windows does not allow \"?\" in file names"},
      {"windows quote", "say \"hi\"", OS::kWindows, "Windows does not allow \"\"\" in file names"},
      {"windows control", "a\tb", OS::kWindows,
       "the name contains a control character, which Windows does not allow"},
      {"windows long", long256, OS::kWindows, "the name is longer than 255 characters"},
      {"windows ok", "Report 2024.txt", OS::kWindows, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NameCheck got = ValidForOS(c.name, c.os);
    EXPECT_EQ(got.ok, c.reason.empty());
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(AcceptableByServerTest, Table) {
  ServerRules defaults = DefaultServerRules();
  // Differs from the defaults only in its size limit, so the rows for 100 and 101 bytes show that
  // the limit itself is still accepted. The default limit of 0 turns the size check off, even for
  // 1 << 50 bytes.
  ServerRules limited = defaults;
  limited.MaxFileSize = 100;
  struct Case {
    const char* label;
    const ServerRules* rules;
    std::string name;
    int64_t size;
    bool is_dir;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", &defaults, "", 0, false, "the name is empty"},
      {"long", &defaults, std::string(251, 'a'), 0, false,
       "the name is longer than 250 bytes, which the server does not accept"},
      {"250 is fine", &defaults, std::string(250, 'a'), 0, false, ""},
      {"leading space", &defaults, " name", 0, false,
       "the name starts or ends with a space, which the server does not accept"},
      {"trailing tab", &defaults, "name\t", 0, false,
       "the name starts or ends with a space, which the server does not accept"},
      {"trailing no-break space", &defaults, "name\xC2\xA0", 0, true,
       "the name starts or ends with a space, which the server does not accept"},
      {"ideographic space", &defaults, "\xE3\x80\x80name", 0, false,
       "the name starts or ends with a space, which the server does not accept"},
      {"control", &defaults, "a\x01" "b", 0, false,
       "the name contains a control character, which the server does not accept"},
      {"del", &defaults, "a\x7F" "b", 0, false,
       "the name contains a control character, which the server does not accept"},
      {"backslash", &defaults, "a\\b", 0, false, "the name contains a slash, which the server does not accept"},
      {"exe file", &defaults, "setup.EXE", 0, false, "the server does not accept .exe files"},
      {"exe folder", &defaults, "setup.EXE", 0, true, ""},
      {"php3", &defaults, "x.php3", 0, false, "the server does not accept .php3 files"},
      {"last extension only", &defaults, "x.exe.txt", 0, false, ""},
      {"dot only", &defaults, "archive.", 0, false, ""},
      {"no limit", &defaults, "big.bin", int64_t{1} << 50, false, ""},
      {"over limit", &limited, "big.bin", 101, false, "the file is larger than the server's maximum file size"},
      {"at limit", &limited, "big.bin", 100, false, ""},
      {"folder ignores size", &limited, "big", 101, true, ""},
      {"invalid utf8 not judged", &defaults, "a\xFF", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NameCheck got = c.rules->AcceptableByServer(c.name, c.size, c.is_dir);
    EXPECT_EQ(got.ok, c.reason.empty());
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(DefaultServerRulesTest, Contents) {
  ServerRules r = DefaultServerRules();
  // ASSERT ends the test when the count is wrong, because front() and back() on an empty vector
  // are undefined.
  ASSERT_EQ(r.BlockedExtensions.size(), 29u);
  EXPECT_EQ(r.BlockedExtensions.front(), "exe");
  EXPECT_EQ(r.BlockedExtensions.back(), "aspx");
  EXPECT_EQ(r.MaxFileSize, 0);
}

TEST(TruncateNameTest, CutsOnWholeCharacters) {
  const std::string tag(40, 't');
  // 300 bytes of two-byte characters with one ASCII byte in front, so the
  // 210-byte cut lands in the middle of a character.
  std::string stem = "x";
  while (stem.size() < 300) stem += "\xC3\xA9";
  // The 40-byte suffix leaves 250 - 40 = 210 bytes for the stem. After the leading "x" each
  // two-byte character starts at an odd offset, so the one at offset 209 would lose its second
  // byte. It is dropped whole, which leaves 209 bytes.
  std::string got = TruncateName(stem, tag);
  EXPECT_EQ(got.size(), 209u);
  EXPECT_TRUE(ValidUTF8(got));
  EXPECT_EQ(got, stem.substr(0, 209));

  EXPECT_EQ(TruncateName(std::string(300, 'a'), tag), std::string(210, 'a'));
  EXPECT_EQ(TruncateName("short", tag), "short");
  // Nothing valid to keep.
  EXPECT_EQ(TruncateName(std::string(300, '\xFF'), tag), "file");
  // A suffix beyond the limit still leaves one byte of stem.
  EXPECT_EQ(TruncateName("abc", std::string(260, 's')), "a");
}

// The tag goes before the last extension only, so "a.tar.gz" keeps "a.tar" in front of it, and
// ".env" counts as all stem. An empty computer name also takes its separating space with it.
TEST(ConflictNameTest, Table) {
  struct Case {
    const char* name;
    const char* computer;
    const char* want;
  };
  const Case cases[] = {
      {"report.txt", "LAPTOP", "report (conflicted copy LAPTOP 2024-05-01).txt"},
      {"report.txt", "", "report (conflicted copy 2024-05-01).txt"},
      {"report.txt", "laptop.corp.example", "report (conflicted copy laptop 2024-05-01).txt"},
      {".env", "PC", ".env (conflicted copy PC 2024-05-01)"},
      {"a.tar.gz", "PC", "a.tar (conflicted copy PC 2024-05-01).gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ConflictName(c.name, c.computer, "2024-05-01"), c.want);
  }
  std::string long_name = std::string(300, 'n') + ".txt";
  // The tag and ".txt" take 40 bytes, so 210 of the 300 letters are kept. One-byte letters leave
  // no gap at the cut, hence a length of exactly kMaxNameBytes.
  std::string got = ConflictName(long_name, "LAPTOP", "2024-05-01");
  EXPECT_EQ(got.size(), kMaxNameBytes);
  EXPECT_TRUE(HasSuffix(got, " (conflicted copy LAPTOP 2024-05-01).txt"));
}

TEST(DedupNameTest, Table) {
  EXPECT_EQ(DedupName("a.txt", 2), "a (2).txt");
  EXPECT_EQ(DedupName(".env", 3), ".env (3)");
  EXPECT_EQ(DedupName("a", -1), "a (-1)");
  // The suffix " (12).txt" is 9 bytes long and is kept whole; only the stem gives way, from 260
  // bytes to 241.
  std::string got = DedupName(std::string(260, 'a') + ".txt", 12);
  EXPECT_EQ(got, std::string(250 - 9, 'a') + " (12).txt");
}

TEST(SanitizeComputerNameTest, Table) {
  // Twenty characters make 60 bytes. A cut at 40 would split the fourteenth, so thirteen are kept,
  // 39 bytes.
  std::string sixty;
  for (int i = 0; i < 20; ++i) sixty += "\xE6\xBC\xA2";  // a three-byte character
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // The domain is cut at a dot, but not at one in first place, or ".host" would end up empty.
  // Parentheses become "-" like the characters Windows refuses, which keeps them from clashing
  // with the pair ConflictName adds. Control characters vanish without a replacement, while an
  // invalid byte turns into U+FFFD.
  const Case cases[] = {
      {"domain and specials", "My:PC (home).corp.example", "My-PC -home-"},
      {"leading dot stays", ".host", ".host"},
      {"long multibyte", sixty, sixty.substr(0, 39)},
      {"controls dropped", "PC\x01\x7F" "1", "PC1"},
      {"trimmed", "  PC\t", "PC"},
      {"unicode space trimmed", "\xE3\x80\x80PC\xC2\xA0", "PC"},
      {"invalid byte", "PC\xFF", "PC\xEF\xBF\xBD"},
      {"all specials", "<>:\"/\\|?*()", "-----------"},
      {"nfc", "Caf" "e\xCC\x81", "Caf\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SanitizeComputerName(c.in), c.want);
  }
}

TEST(RuneCodeTest, Table) {
  EXPECT_EQ(detail::runeCode(0xAD), "U+AD");
  EXPECT_EQ(detail::runeCode(0x200B), "U+200B");
  EXPECT_EQ(detail::runeCode(0xFEFF), "U+FEFF");
  EXPECT_EQ(detail::runeCode(0x1F600), "U+1F600");
  EXPECT_EQ(detail::quoteRune('<'), "\"<\"");
  EXPECT_EQ(detail::hasDeceptiveRune("plain"), 0u);
  // U+2060 comes before the soft hyphen U+00AD in this name, and the first match is the one
  // returned.
  EXPECT_EQ(detail::hasDeceptiveRune("a\xE2\x81\xA0" "b\xC2\xAD"), 0x2060u);
}

}  // namespace
}  // namespace pellix::pathx
