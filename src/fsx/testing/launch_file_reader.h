// For tests that play the browser: the address a launch file forwards to.
#ifndef PELLIX_FSX_TESTING_LAUNCH_FILE_READER_H_
#define PELLIX_FSX_TESTING_LAUNCH_FILE_READER_H_

#include <gtest/gtest.h>

#include <string>

#include "fsx/fs.h"
#include "fsx/private_file.h"

namespace pellix::fsx::testing {

// The address in the file's location.replace("..."); "" when the file is
// missing or holds none.
inline std::string LaunchFileAddress(const std::string& path) {
  auto text = ReadRegularFile(path, 1 << 16);
  if (!text.ok()) return "";
  const std::string open = "location.replace(\"";
  size_t at = text->find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  size_t end = text->find('"', at);
  if (end == std::string::npos) return "";
  return text->substr(at, end - at);
}

inline bool LaunchFileExists(const std::string& path) { return RealFs().Lstat(path).ok(); }

// The file is a plain file in a folder of its own; on POSIX, only its owner
// may read it (0600) or open its folder (0700). Windows keeps others out by
// the access list of the user's temporary folder, which bits do not show.
inline void ExpectPrivateLaunchFile(const std::string& path) {
  auto file = RealFs().Lstat(path);
  ASSERT_TRUE(file.ok()) << path;
  EXPECT_EQ(file->mode & kModeType, 0u) << path;
  auto dir = RealFs().Lstat(ParentDir(path));
  ASSERT_TRUE(dir.ok()) << path;
  EXPECT_TRUE(dir->is_dir);
  EXPECT_EQ(dir->mode & kModeSymlink, 0u);
  if (RealFs().OS() == pathx::OS::kWindows) return;
  EXPECT_EQ(file->mode & kModePerm, 0600u) << path;
  EXPECT_EQ(dir->mode & kModePerm, 0700u) << path;
}

}  // namespace pellix::fsx::testing

#endif  // PELLIX_FSX_TESTING_LAUNCH_FILE_READER_H_
