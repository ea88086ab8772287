/*
 * Checks longPathWith as pure text, with small lambdas in place of the system call that makes a
 * path absolute. Inputs are padded to exact lengths so that they fall on either side of the
 * 240-byte limit.
 */
#include "fsx/long_path.h"

#include <gtest/gtest.h>

namespace pellix::fsx {
namespace {

// Pads with "x" up to total bytes; a prefix already that long comes back as it is.
std::string pad(std::string prefix, size_t total) {
  while (prefix.size() < total) prefix += 'x';
  return prefix;
}

TEST(LongPath, Rules) {
  // Relative paths are made absolute against C:\work, as GetFullPathNameW
  // would with that current folder.
  MakeAbsolute abs = [](std::string_view p) -> Result<std::string> {
    // A drive path counts as absolute even with forward slashes, so "C:/d/" reaches the cleaning
    // step unchanged.
    if (p.size() >= 2 && (p[1] == ':' || (p[0] == '\\' && p[1] == '\\'))) return std::string(p);
    return "C:\\work\\" + std::string(p);
  };
  // One byte below the limit; the next is exactly on it and must already get the prefix.
  std::string drive239 = pad("C:\\d\\", 239);
  std::string drive240 = pad("C:\\d\\", 240);
  std::string unc240 = pad("\\\\server\\share\\", 240);
  std::string rel240 = pad("rel\\", 240);
  std::string dotted = pad("C:\\a\\..\\b\\.\\\\c\\", 260);
  // The 15-byte dotted prefix cleans to the 7 bytes of "C:\b\c\". The 245 bytes of padding stay,
  // so 260 bytes become 252, before "\\?\" is added.
  std::string cleaned = "C:\\b\\c\\" + dotted.substr(std::string("C:\\a\\..\\b\\.\\\\c\\").size());
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"239 bytes unchanged", drive239, drive239},
      {"240-byte drive path", drive240, "\\\\?\\" + drive240},
      {"240-byte UNC path", unc240, "\\\\?\\UNC" + unc240.substr(1)},
      {"240-byte relative path made absolute", rel240, "\\\\?\\C:\\work\\" + rel240},
      {"already extended", "\\\\?\\" + drive240, "\\\\?\\" + drive240},
      {"NT namespace form", "\\??\\" + drive240, "\\??\\" + drive240},
      {"cleaned", dotted, "\\\\?\\" + cleaned},
      {"slashes become backslashes", pad("C:/d/", 250), "\\\\?\\" + pad("C:\\d\\", 250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(longPathWith(c.in, abs), c.want);
  }
  // When the absolute form cannot be had, the path stays as it is.
  MakeAbsolute failing = [](std::string_view) -> Result<std::string> { return Error::New("no"); };
  EXPECT_EQ(longPathWith(rel240, failing), rel240);
  // Neither drive nor UNC after cleaning: unchanged.
  MakeAbsolute odd = [](std::string_view p) -> Result<std::string> { return std::string(p); };
  // The path is long enough, but "rel\xxx..." has neither a drive nor a double backslash, so it
  // falls through to the last return.
  EXPECT_EQ(longPathWith(rel240, odd), rel240);
}

}  // namespace
}  // namespace pellix::fsx
