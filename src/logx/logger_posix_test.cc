#include <sys/stat.h>

#include <gtest/gtest.h>

#include "logx/logger.h"
#include "testsupport/temp_dir.h"

namespace pellix::logx {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(LoggerPosixTest, FolderAndFilesArePrivate) {
  testsupport::TempDir dir;
  std::string folder = dir.Join("logs");
  std::string path = folder + "/pellix-files.log";
  mode_t old_mask = ::umask(0);  // the log must not depend on the umask
  Result<std::shared_ptr<Logger>> l = Logger::New(path, 100, 3);
  ::umask(old_mask);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  for (int i = 0; i < 6; ++i) (*l)->Print(std::string(60, 'x'));
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const std::string& p : {path, path + ".1", path + ".2", path + ".3"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(modeOf(p), 0600u);
  }
}

}  // namespace
}  // namespace pellix::logx
