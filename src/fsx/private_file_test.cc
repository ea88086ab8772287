/*
 * Checks the private file functions against real files in a temporary folder, using what holds on
 * every platform; where permission bits differ, the test asks the FS which system it runs on. The
 * tests set files up with WriteNewFile and look at the outcome with ReadRegularFile, Lstat or a
 * listing of the folder. The instance lock is tried twice, inside one process and against a second
 * one, for which the test program starts itself again and reads the answer from the exit code.
 */
#include "fsx/private_file.h"

#include <gtest/gtest.h>

#include "fsx/errors.h"
#include "fsx/test_support_test_util.h"
#include "testsupport/temp_dir.h"

namespace pellix::fsx {
namespace {

// tmp_ has to stay declared before dir_, which is initialised from it.
class PrivateFiles : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> entries = RealFs().ReadDir(dir_);
    // A failed listing becomes a list holding the error text, so the comparison in the test fails
    // and shows the reason.
    if (!entries.ok()) return {entries.error().Text()};
    for (const DirEntry& e : *entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(PrivateFiles, EnsurePrivateDir) {
  Result<std::string> empty = EnsurePrivateDir("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "no folder was given");

  std::string nested = JoinPath(P("a"), "b");
  Result<std::string> made = EnsurePrivateDir(nested);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, "");
  Result<FileInfo> info = RealFs().Lstat(nested);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_dir);
  // A folder that is already there is accepted as quietly as a new one.
  Result<std::string> again = EnsurePrivateDir(nested);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "");

  // A plain file holding the name makes the folder creation fail, but the caller must see the
  // sentinel, not that first error.
  ASSERT_TRUE(WriteNewFile(P("file"), "x", 0600).ok());
  Result<std::string> file = EnsurePrivateDir(P("file"));
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(Is(file.error(), errNotPrivate));
  EXPECT_EQ(file.error().Text(), "open " + P("file") + ": the folder cannot be used to keep private files");
}

TEST_F(PrivateFiles, WriteNewFileNeverOverwrites) {
  ASSERT_TRUE(WriteNewFile(P("f"), "first", 0600).ok());
  Error again = WriteNewFile(P("f"), "second", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExist(again)) << again.Text();
  // The refused second write must not have removed the file either: cleaning up is only for a file
  // the call itself created.
  EXPECT_EQ(ReadRegularFile(P("f"), 100).value(), "first");
}

TEST_F(PrivateFiles, ReplaceFileLeavesOneFileAndNoTemporary) {
  ASSERT_TRUE(ReplaceFile(P("token"), "one", 0600).ok());
  ASSERT_TRUE(ReplaceFile(P("token"), "two", 0600).ok());
  EXPECT_EQ(ReadRegularFile(P("token"), 100).value(), "two");
  EXPECT_EQ(Names(), std::vector<std::string>{"token"});
  // A failing write (the folder is gone) leaves nothing behind either.
  Error err = ReplaceFile(JoinPath(P("missing"), "token"), "x", 0600);
  // Here the create of the temporary file fails, so there is nothing to clean up.
  EXPECT_TRUE(IsNotExist(err)) << err.Text();
  EXPECT_EQ(Names(), std::vector<std::string>{"token"});
}

TEST_F(PrivateFiles, ReplaceFileFailingRenameRemovesTheTemporary) {
  // The target is a folder with an entry: the rename onto it fails.
  ASSERT_TRUE(RealFs().MkdirAll(JoinPath(P("target"), "inner"), 0700).ok());
  // The temporary file is fully written before the rename fails, so the listing below proves that
  // it was removed.
  EXPECT_FALSE(ReplaceFile(P("target"), "x", 0600).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

TEST_F(PrivateFiles, ReadRegularFile) {
  std::string hundred(100, 'z');
  // The letters run from a to z and start again, so a cut at the wrong place or a shifted read
  // would show. The first ten bytes are "abcdefghij".
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteNewFile(P("f"), hundred, 0600).ok());
  EXPECT_EQ(ReadRegularFile(P("f"), 10).value(), hundred.substr(0, 10));
  EXPECT_EQ(ReadRegularFile(P("f"), 1000).value(), hundred);
  // A limit of 0 is no error: the file is checked and opened, and nothing is read.
  EXPECT_EQ(ReadRegularFile(P("f"), 0).value(), "");
  Result<std::string> missing = ReadRegularFile(P("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_TRUE(RealFs().Mkdir(P("d"), 0700).ok());
  Result<std::string> dir = ReadRegularFile(P("d"), 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "open " + P("d") + ": not a plain file");
}

TEST_F(PrivateFiles, SecureFile) {
  EXPECT_TRUE(SecureFile(P("missing"), 0600).ok());
  // Starts with wider rights than wanted, so that the change can be seen.
  ASSERT_TRUE(WriteNewFile(P("f"), "x", 0644).ok());
  ASSERT_TRUE(SecureFile(P("f"), 0600).ok());
  Result<FileInfo> info = RealFs().Lstat(P("f"));
  ASSERT_TRUE(info.ok());
  // On Windows only the read-only attribute follows the bits: 0600 stays
  // writable.
  EXPECT_NE(info->mode & 0200, 0u);
  if (RealFs().OS() != pathx::OS::kWindows) {
    EXPECT_EQ(info->mode & 0777, 0600u);
  }
}

TEST_F(PrivateFiles, SecureExistingFilesWithoutLinks) {
  ASSERT_TRUE(WriteNewFile(P("sync.db"), "x", 0600).ok());
  EXPECT_EQ(SecureExistingFiles(dir_, {"sync.db", "control.json", "instance.lock"}), "");
}

// The instance lock, inside one process and across two.
class InstanceLock : public PrivateFiles {};

TEST_F(InstanceLock, SecondHolderInTheSameProcessIsRefused) {
  // Nothing in the test makes the "settings" folder, so taking the lock has to.
  std::string path = JoinPath(P("settings"), "instance.lock");
  Result<Lock> first = AcquireInstanceLock(path);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->Held());
  Result<Lock> second = AcquireInstanceLock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrAnotherCopy));
  EXPECT_EQ(second.error().Text(), "another copy of Pellix Files is already running on this computer");
  ASSERT_TRUE(first->Release().ok());
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(first->Release().ok());  // again: nothing happens
  Result<Lock> third = AcquireInstanceLock(path);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_TRUE(RealFs().Lstat(path).ok());  // the file stays after release
}

constexpr char kChildEnv[] = "PELLIX_FSX_LOCK_CHILD";
// A test program normally ends with 0 or 1, so these codes stand apart from a child that ran no
// lock attempt or failed in another way.
constexpr int kChildLocked = 10;
constexpr int kChildAnotherCopy = 11;
constexpr int kChildOtherError = 12;

// The child half of the two-process test: runs only when started by it.
TEST(InstanceLockChild, TryLock) {
  const char* path = std::getenv(kChildEnv);
  if (!path || !*path) GTEST_SKIP() << "runs only as the child of InstanceLock.AnotherProcess";
  Result<Lock> lock = AcquireInstanceLock(path);
  // std::exit does not destroy local variables, so the lock is still held when the process ends
  // and has to go with it.
  if (lock.ok()) std::exit(kChildLocked);
  std::exit(Is(lock.error(), ErrAnotherCopy) ? kChildAnotherCopy : kChildOtherError);
}

TEST_F(InstanceLock, AnotherProcess) {
  std::string path = P("instance.lock");
  Result<Lock> held = AcquireInstanceLock(path);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // The child gets the path through the environment variable and tries the lock while this process
  // holds it.
  EXPECT_EQ(testing::RunSelf("InstanceLockChild.TryLock", kChildEnv, path), kChildAnotherCopy);
  ASSERT_TRUE(held->Release().ok());
  EXPECT_EQ(testing::RunSelf("InstanceLockChild.TryLock", kChildEnv, path), kChildLocked);
  // The child's lock died with it.
  Result<Lock> again = AcquireInstanceLock(path);
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

}  // namespace
}  // namespace pellix::fsx
