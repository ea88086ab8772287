// What only the Windows RealFs does: long paths, the Recycle Bin's limits,
// attributes, sharing violations and reparse points.
#include <windows.h>

#include <gtest/gtest.h>

#include "fsx/errors.h"
#include "fsx/long_path.h"
#include "fsx/private_file.h"
#include "fsx/test_support_test_util.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wine.h"
#include "fsx/wide_win.h"

namespace pellix::fsx {
namespace {

// Gives each test its own temporary folder and builds paths inside it.
class WinFs : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which is initialised from it: members are set up in
  // declaration order.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }
  // A folder whose path is longer than the classic 260-character limit.
  std::string LongDir() {
    std::string d = dir_;
    // Each turn adds a separator and one letter repeated 40 times, so no single name comes near
    // the 255-character limit for a path component. A 60-character temporary folder takes six
    // turns: 60 + 6 * 41 = 306, the first length not below 300.
    for (int i = 0; d.size() < 300; ++i) d = JoinPath(d, std::string(40, static_cast<char>('a' + i)));
    return d;
  }
};

TEST_F(WinFs, LongPathsWork) {
  std::string deep = LongDir();
  ASSERT_TRUE(RealFs().MkdirAll(deep, 0700).ok());
  std::string f = JoinPath(deep, "file.txt");
  ASSERT_TRUE(WriteNewFile(f, "deep", 0600).ok());
  EXPECT_EQ(ReadRegularFile(f, 100).value(), "deep");
  // The FileInfo passed is blank, so a valid identity here has to come from the path.
  EXPECT_TRUE(RealFs().Identity(f, FileInfo{}).Valid());
  ASSERT_TRUE(RealFs().RenameNoReplace(f, JoinPath(deep, "moved.txt")).ok());
  Result<std::vector<DirEntry>> entries = RealFs().ReadDir(deep);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "moved.txt");
  // rfind with start 0 can match only at the very beginning, so a result of 0 means the path
  // starts with the prefix.
  EXPECT_EQ(longPath(f).rfind("\\\\?\\", 0), 0u);
}

TEST_F(WinFs, TrashRefusesPathsTheShellCannotRecycle) {
  std::string deep = LongDir();
  ASSERT_TRUE(RealFs().MkdirAll(deep, 0700).ok());
  std::string f = JoinPath(deep, "file.txt");
  ASSERT_TRUE(WriteNewFile(f, "keep", 0600).ok());
  Error err = RealFs().Trash(f);
  ASSERT_FALSE(err.ok());
  // The refusal has its own error class, and the read after it proves that the file was neither
  // moved nor deleted.
  EXPECT_TRUE(Is(err, kErrNoTrash)) << err.Text();
  EXPECT_EQ(ReadRegularFile(f, 100).value(), "keep");
}

TEST_F(WinFs, HideSetsTheAttributeOnce) {
  ASSERT_TRUE(RealFs().Mkdir(P("work"), 0700).ok());
  ASSERT_TRUE(RealFs().Hide(P("work")).ok());
  DWORD a = GetFileAttributesW(Widen(P("work")).c_str());
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(RealFs().Hide(P("work")).ok());
  // The second Hide must leave the whole attribute word as it was, not just keep the hidden bit.
  EXPECT_EQ(GetFileAttributesW(Widen(P("work")).c_str()), a);
  Result<FileInfo> info = RealFs().Lstat(P("work"));
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->attributes.has_value());
  EXPECT_TRUE(*info->attributes & kAttrHidden);
  EXPECT_FALSE(IsReparsePoint(*info));
}

TEST_F(WinFs, AFileOpenElsewhereIsAPermissionError) {
  ASSERT_TRUE(WriteNewFile(P("busy"), "x", 0600).ok());
  // Share mode 0 lets nobody else open the file while h is open, so the Open below runs into a
  // sharing violation.
  HANDLE h = CreateFileW(Widen(P("busy")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Result<std::unique_ptr<File>> f = RealFs().Open(P("busy"));
  // Closed before the checks, because a failing ASSERT leaves the function at once and the open
  // handle would keep the file from being deleted.
  CloseHandle(h);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsPermission(f.error())) << f.error().Text();
  ASSERT_TRUE(f.error().Code().has_value());
  EXPECT_EQ(f.error().Code()->value, ERROR_SHARING_VIOLATION);
}

TEST_F(WinFs, RenameNoReplaceKeepsTheWindowsCode) {
  ASSERT_TRUE(WriteNewFile(P("a"), "a", 0600).ok());
  ASSERT_TRUE(WriteNewFile(P("b"), "b", 0600).ok());
  Error err = RealFs().RenameNoReplace(P("a"), P("b"));
  ASSERT_TRUE(IsExist(err)) << err.Text();
  ASSERT_TRUE(err.Code().has_value());
  // Windows has two codes for a name that is taken; either will do, as long as the number survives
  // in the error.
  EXPECT_TRUE(err.Code()->value == ERROR_ALREADY_EXISTS || err.Code()->value == ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadRegularFile(P("b"), 10).value(), "b");
}

TEST_F(WinFs, SecureFileFollowsOnlyTheReadOnlyAttribute) {
  ASSERT_TRUE(WriteNewFile(P("f"), "x", 0600).ok());
  // 0400 lacks the owner-write bit (0200), so the attribute must be set; 0600 has the bit and must
  // clear it again.
  ASSERT_TRUE(SecureFile(P("f"), 0400).ok());
  EXPECT_TRUE(GetFileAttributesW(Widen(P("f")).c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SecureFile(P("f"), 0600).ok());
  EXPECT_FALSE(GetFileAttributesW(Widen(P("f")).c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST_F(WinFs, SymbolicLinksAreShortcuts) {
  if (testsupport::OnWine()) GTEST_SKIP() << "Wine's status calls do not see the symbolic links it creates";
  ASSERT_TRUE(RealFs().Mkdir(P("real"), 0700).ok());
  ASSERT_TRUE(WriteNewFile(P("target.txt"), "secret", 0600).ok());
  DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Windows fixes a link's kind when it is made, so the link to a folder needs the directory flag.
  if (!CreateSymbolicLinkW(Widen(P("link.txt")).c_str(), Widen(P("target.txt")).c_str(), unprivileged) ||
      !CreateSymbolicLinkW(Widen(P("dirlink")).c_str(), Widen(P("real")).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged)) {
    GTEST_SKIP() << "this account may not create symbolic links";
  }
  Result<FileInfo> link = RealFs().Lstat(P("link.txt"));
  ASSERT_TRUE(link.ok()) << link.error().Text();
  EXPECT_TRUE(link->mode & kModeSymlink);
  EXPECT_TRUE(IsReparsePoint(*link));
  EXPECT_TRUE(IsSpecial(*link));
  Result<std::string> read = ReadRegularFile(P("link.txt"), 100);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(), "open " + P("link.txt") + ": not a plain file");
  Result<std::string> warn = EnsurePrivateDir(P("dirlink"));
  ASSERT_TRUE(warn.ok()) << warn.error().Text();
  // A link in the folder's place is reported through the warning text, while the call itself
  // succeeds.
  EXPECT_FALSE(warn->empty());
  EXPECT_EQ(SecureExistingFiles(dir_, {"link.txt"}),
            P("link.txt") + " is a shortcut, not a file. Pellix Files will not use it; move it out of the way.");
}

}  // namespace
}  // namespace pellix::fsx
