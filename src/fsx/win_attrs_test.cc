/*
 * Checks the mode words, the time conversion, and the small predicates on FileInfo and FileID that
 * work on such data. The cases are plain numbers, so no real file is needed.
 */
#include "fsx/win_attrs.h"

#include <gtest/gtest.h>

namespace pellix::fsx::detail {
namespace {

TEST(WinAttrs, ModeWord) {
  // In these words 0x400 marks a reparse point, 0x10 a folder and 0x01 read-only, so 0x410 is a
  // folder that is also a reparse point.
  struct Case {
    const char* name;
    uint32_t attrs, tag;
    FileMode mode;
    bool special;
  } cases[] = {
      {"plain file", 0x20, 0, 0666, false},
      {"read-only file", 0x21, 0, 0444, false},
      {"folder", 0x10, 0, kModeDir | 0777, false},
      {"read-only folder", 0x11, 0, kModeDir | 0555, false},
      {"symbolic link to a file", 0x420, kReparseTagSymlink, kModeSymlink | 0777, true},
      {"symbolic link to a folder", 0x410, kReparseTagSymlink, kModeSymlink | 0777, true},
      // A junction is never a folder to descend into.
      {"junction", 0x410, kReparseTagMountPoint, kModeIrregular | 0666, true},
      {"socket", 0x420, kReparseTagAfUnix, kModeSocket | 0666, true},
      {"de-duplicated file", 0x420, kReparseTagDedup, 0666, false},
      {"unknown reparse point", 0x420, 0x9000001A, kModeIrregular | 0666, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMode m = modeFromWinAttributes(c.attrs, c.tag);
    EXPECT_EQ(m, c.mode);
    FileInfo info;
    info.mode = m;
    info.attributes = c.attrs;
    EXPECT_EQ(IsSpecial(info), c.special);
    // Being a reparse point depends on the attribute alone: the de-duplicated file is one, yet it
    // is not special.
    EXPECT_EQ(IsReparsePoint(info), (c.attrs & 0x400) != 0);
  }
}

TEST(WinAttrs, FileTime) {
  // 2023-11-14 22:13:20.25 UTC.
  TimePoint t = TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  uint64_t ft = toFileTime(t);
  // 1700000000.25 seconds are 17000000002500000 ticks; adding the 116444736000000000 between 1601
  // and 1970 gives this value.
  EXPECT_EQ(ft, 133444736002500000ULL);
  EXPECT_EQ(fromFileTime(ft), t);
}

TEST(FileInfoChecks, SpecialAndReparse) {
  FileInfo plain;
  EXPECT_FALSE(IsSpecial(plain));
  EXPECT_FALSE(IsReparsePoint(plain));  // no Windows attribute data at all
  FileInfo dir;
  dir.mode = kModeDir | 0755;
  EXPECT_FALSE(IsSpecial(dir));
  // Each of these bits must be enough by itself to make an item special, whatever its permission
  // bits.
  for (FileMode bit : {kModeSymlink, kModeDevice, kModeNamedPipe, kModeSocket, kModeCharDevice, kModeIrregular}) {
    FileInfo i;
    i.mode = bit | 0644;
    EXPECT_TRUE(IsSpecial(i)) << bit;
  }
}

TEST(FileIDs, ValidAndEqual) {
  FileID zero;
  EXPECT_FALSE(zero.Valid());
  // An all-zero ID stands for no identity, so it does not equal even another zero one; otherwise
  // two files without IDs would pass as the same file.
  EXPECT_FALSE(zero.Equal(FileID{}));
  FileID five{0, 5};
  EXPECT_TRUE(five.Valid());
  EXPECT_TRUE(five.Equal(FileID{0, 5}));
  // Both parts must match, not just the second.
  EXPECT_FALSE(five.Equal(FileID{1, 5}));
  EXPECT_FALSE(five.Equal(zero));
}

}  // namespace
}  // namespace pellix::fsx::detail
