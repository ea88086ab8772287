/*
 * Exercises launch files on the real filesystem, from creation through reading the page back to
 * removal by Remove or by the destructor. It also checks which addresses New refuses and how the
 * file's path looks as a URL.
 */
#include "fsx/launch_file.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fsx/fs.h"
#include "fsx/testing/launch_file_reader.h"

namespace pellix::fsx {
namespace {

// The "&" is here to show the escaping: the meta attribute must hold "&amp;", while the address
// read back must equal this text.
constexpr const char* kAddr = "http://127.0.0.1:4321/?o=abc-_DEF&x=1";

TEST(LaunchFileTest, PrivateFileForwardsToTheAddressUntilRemoved) {
  auto a = LaunchFile::New(kAddr);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = LaunchFile::New(kAddr);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  const std::string path = (*a)->Path();
  testing::ExpectPrivateLaunchFile(path);
  EXPECT_EQ(testing::LaunchFileAddress(path), kAddr);
  EXPECT_NE(ParentDir(path), ParentDir((*b)->Path()));
  auto text = ReadRegularFile(path, 1 << 16);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("content=\"0;url=http://127.0.0.1:4321/?o=abc-_DEF&amp;x=1\""),
            std::string::npos) << *text;
  EXPECT_NE(text->find("content=\"no-referrer\""), std::string::npos);

  (*a)->Remove();
  EXPECT_FALSE(testing::LaunchFileExists(path));
  EXPECT_FALSE(testing::LaunchFileExists(ParentDir(path)));
  (*a)->Remove();  // a second time does nothing
  // A copy, because Path() returns a reference into the object that the reset below destroys.
  const std::string other = (*b)->Path();
  b->reset();
  EXPECT_FALSE(testing::LaunchFileExists(other));
  EXPECT_FALSE(testing::LaunchFileExists(ParentDir(other)));
}

TEST(LaunchFileTest, RefusesWhatCouldLeaveTheRedirect) {
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)",
                          "http://127.0.0.1:1/\"><script>", "http://127.0.0.1:1/\\u0022",
                          "http://127.0.0.1:1/a b", "http://127.0.0.1:1/'x", "http://x/<"}) {
    SCOPED_TRACE(bad);
    auto f = LaunchFile::New(bad);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), "a launch file forwards only to a plain web address");
  }
}

TEST(LaunchFileTest, FileURL) {
  auto f = LaunchFile::New(kAddr);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  std::string url = (*f)->FileURL();
  EXPECT_TRUE(HasPrefix(url, "file:///")) << url;
  EXPECT_TRUE(HasSuffix(url, "/open.html")) << url;
  EXPECT_EQ(url.find('\\'), std::string::npos) << url;
  EXPECT_EQ(url.find(' '), std::string::npos) << url;
}

}  // namespace
}  // namespace pellix::fsx
