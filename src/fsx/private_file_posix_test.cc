// Links, pipes and the other things a private file must never be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsx/errors.h"
#include "fsx/private_file.h"
#include "fsx/real_fs_posix.h"
#include "fsx/test_support_test_util.h"
#include "testsupport/temp_dir.h"
#include "fsx/testing/fs_wrapper.h"
#include "fsx/unique_sibling.h"

namespace pellix::fsx {
namespace {

// Each test gets its own fixture object and so its own temporary folder. dir_ is initialised from
// tmp_, so tmp_ has to stay declared before it.
class PosixFiles : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }
};

// Looks at one link and one pipe through Lstat, Identity, ReadDir and Remove. All of them have to
// describe the entry itself, never what a link leads to.
TEST_F(PosixFiles, LinksAndPipesAreSpecial) {
  ASSERT_TRUE(WriteNewFile(P("target"), "x", 0600).ok());
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  FS& fs = RealFs();
  Result<FileInfo> link = fs.Lstat(P("link"));
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->mode & kModeSymlink);
  EXPECT_TRUE(IsSpecial(*link));
  EXPECT_FALSE(IsReparsePoint(*link));  // no Windows attribute data here
  // The identity is the link's own, not its target's.
  Result<FileInfo> target = fs.Lstat(P("target"));
  ASSERT_TRUE(target.ok());
  EXPECT_FALSE(fs.Identity(P("link"), *link).Equal(fs.Identity(P("target"), *target)));
  Result<FileInfo> pipe = fs.Lstat(P("pipe"));
  ASSERT_TRUE(pipe.ok());
  EXPECT_TRUE(pipe->mode & kModeNamedPipe);
  EXPECT_TRUE(IsSpecial(*pipe));
  Result<std::vector<DirEntry>> entries = fs.ReadDir(dir_);
  ASSERT_TRUE(entries.ok());
  // ReadDir sorts by name, so the order is link, pipe, target; the indexes below rely on it.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "link");
  EXPECT_EQ((*entries)[0].type, kModeSymlink);
  EXPECT_EQ((*entries)[1].type, kModeNamedPipe);
  // Removing a link removes the link only.
  ASSERT_TRUE(fs.Remove(P("link")).ok());
  EXPECT_TRUE(fs.Lstat(P("target")).ok());
}

// Both names are turned away by the status check made before opening. The message shows it: it
// begins with "open", where a refusal through the open handle would begin with "read".
TEST_F(PosixFiles, ReadRegularFileRefusesLinksAndPipes) {
  ASSERT_TRUE(WriteNewFile(P("target"), "secret", 0600).ok());
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  for (const char* name : {"link", "pipe"}) {
    SCOPED_TRACE(name);
    Result<std::string> r = ReadRegularFile(P(name), 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "open " + P(name) + ": not a plain file");
  }
}

// The same call meets a link to a real folder, which passes with a warning, and a link to nothing,
// which fails.
TEST_F(PosixFiles, EnsurePrivateDirAndShortcuts) {
  ASSERT_TRUE(RealFs().Mkdir(P("real"), 0700).ok());
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  Result<std::string> linked = EnsurePrivateDir(P("link"));
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  EXPECT_EQ(*linked, P("link") +
                         " is a shortcut to somewhere else. Pellix Files will use it, but check that only "
                         "you can read what it points at.");
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  Result<std::string> dangling = EnsurePrivateDir(P("dangling"));
  ASSERT_FALSE(dangling.ok());
  // The dangling link holds the name, so making the folder fails first. That error is set aside
  // and the caller gets the sentinel instead, which it can test for.
  EXPECT_TRUE(Is(dangling.error(), errNotPrivate)) << dangling.error().Text();
  EXPECT_EQ(dangling.error().Text(),
            "open " + P("dangling") + ": the folder cannot be used to keep private files");
  struct stat st{};
  ASSERT_EQ(stat(P("real").c_str(), &st), 0);
  // The folder behind the accepted link still has the rights it was made with.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The missing name and the plain file are passed over. Both links would qualify, so the result
// shows that the order of the list decides and that the search stops at the first. The targets are
// never opened; only the status of each link is read.
TEST_F(PosixFiles, SecureExistingFilesWarnsAboutTheFirstLink) {
  ASSERT_TRUE(WriteNewFile(P("sync.db"), "x", 0600).ok());
  ASSERT_EQ(symlink("/etc/passwd", P("control.json").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hosts", P("instance.lock").c_str()), 0);
  EXPECT_EQ(SecureExistingFiles(dir_, {"missing", "sync.db", "control.json", "instance.lock"}),
            P("control.json") + " is a shortcut, not a file. Pellix Files will not use it; move it out of the way.");
}

// Covers the three ways a private item comes into being. 0600 and 0700 hold owner bits only, so a
// usual umask, which takes away group and other bits, does not alter the result.
TEST_F(PosixFiles, PrivateFilesGetTheirBits) {
  ASSERT_TRUE(WriteNewFile(P("new"), "x", 0600).ok());
  ASSERT_TRUE(ReplaceFile(P("replaced"), "x", 0600).ok());
  ASSERT_TRUE(EnsurePrivateDir(P("dir")).ok());
  struct Case {
    const char* name;
    mode_t bits;
  } cases[] = {{"new", 0600}, {"replaced", 0600}, {"dir", 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st{};
    ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.bits);
  }
}

// The path taken on file systems that refuse RENAME_NOREPLACE.
TEST_F(PosixFiles, RenameFallbackNeverOverwrites) {
  ASSERT_TRUE(WriteNewFile(P("a"), "a", 0600).ok());
  ASSERT_TRUE(WriteNewFile(P("b"), "b", 0600).ok());
  ASSERT_TRUE(RealFs().Mkdir(P("d"), 0700).ok());
  ASSERT_TRUE(RealFs().Mkdir(P("e"), 0700).ok());
  struct Case {
    const char* name;
    const char *from, *to;
  } refused[] = {{"file onto file", "a", "b"}, {"file onto folder", "a", "d"}, {"folder onto folder", "d", "e"},
                 {"folder onto file", "d", "a"}};
  // With a file as the source, link() finds the name taken, whatever holds it. With a folder as
  // the source, the status check on the target refuses before rename() is tried. Both have to come
  // out as IsExist, so that callers need not know which path was taken.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = detail::renameNoReplaceFallback(P(c.from), P(c.to));
    EXPECT_TRUE(IsExist(err)) << err.Text();
  }
  // The refused moves left both files with their own content.
  EXPECT_EQ(ReadRegularFile(P("a"), 10).value(), "a");
  EXPECT_EQ(ReadRegularFile(P("b"), 10).value(), "b");
  // Free targets: "a" moves by link and unlink, "d" by a plain rename.
  ASSERT_TRUE(detail::renameNoReplaceFallback(P("a"), P("c")).ok());
  ASSERT_TRUE(detail::renameNoReplaceFallback(P("d"), P("f")).ok());
  EXPECT_TRUE(IsNotExist(RealFs().Lstat(P("a")).error()));
  EXPECT_EQ(ReadRegularFile(P("c"), 10).value(), "a");
  EXPECT_TRUE(RealFs().Lstat(P("f")).value().is_dir);
  // The missing source is noticed by the first status call, and its cause has to stay recognisable
  // inside the rename error.
  EXPECT_TRUE(IsNotExist(detail::renameNoReplaceFallback(P("gone"), P("x"))));
}

// A path that names a file is measured through its parent folder, so both calls ask about the same
// place.
TEST_F(PosixFiles, DiskFreeOfAFileIsItsFolders) {
  ASSERT_TRUE(WriteNewFile(P("f"), "x", 0600).ok());
  Result<uint64_t> file = RealFs().DiskFree(P("f"));
  Result<uint64_t> dir = RealFs().DiskFree(dir_);
  ASSERT_TRUE(file.ok() && dir.ok());
  // Other programs write meanwhile; the two readings are of one volume.
  uint64_t diff = *file > *dir ? *file - *dir : *dir - *file;
  // 256 shifted left by 20 is 256 MiB, the drift allowed between the two readings. The larger is
  // taken minus the smaller because the values are unsigned.
  EXPECT_LT(diff, uint64_t{256} << 20);
  Result<uint64_t> missing = RealFs().DiskFree(P("missing/x"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix; the system's own error text follows it.
  EXPECT_EQ(missing.error().Text().rfind("could not read free space on " + P("missing/x"), 0), 0u)
      << missing.error().Text();
}

// A folder others can open is made private only when it is the user's own
// and not one meant for sharing; otherwise it is left as it is, with a
// warning.
TEST_F(PosixFiles, MakeDirPrivate) {
  const std::string kOpen = " can be opened by other people on this computer, and Pellix Files ";
  const std::string kNotOurs =
      "cannot make it private because it is not a folder of your own. Pellix Files will use it, "
      "but choose a settings folder that only you can open.";
  struct Case {
    const char* name;
    mode_t mode;
    bool someone_elses;
    mode_t want;
    bool tightened;
    bool warned;
  };
  // The mode decides first: 0750 & 077 is 050, not zero, so the folder is changed to 0750 & 07700,
  // which is 0700. 0700 & 077 is zero and nothing happens. 01777 has group and other bits too, but
  // its sticky bit leads to the warning instead.
  const Case cases[] = {
      {"open to all", 0777, false, 0700, true, false},
      {"readable by the group", 0750, false, 0700, true, false},
      {"private already", 0700, false, 0700, false, false},
      {"shared, as the temporary folder is", 01777, false, 01777, false, true},
      {"someone else's", 0777, true, 0777, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = P(c.name);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // The mode is set apart from mkdir, which would take the umask off it; chmod does not.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.someone_elses && ::chown(d.c_str(), 65534, 65534) != 0) {
      // The skip leaves the whole test, not just this row, so the row that may need it stands last
      // in the table.
      GTEST_SKIP() << "only an administrator can give a folder to someone else";
    }
    PrivateDirCheck got = MakeDirPrivate(d);
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask is 07777 rather than 0777 so that losing the sticky bit would show.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(got.tightened, c.tightened);
    EXPECT_EQ(got.warning, c.warned ? d + kOpen + kNotOurs : "");
  }
  // A link is EnsurePrivateDir's to judge; what it leads to keeps its rights.
  ASSERT_EQ(::mkdir(P("target").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(P("target").c_str(), 0777), 0);
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  // The folder is opened without following links, so the call ends there with an empty result.
  PrivateDirCheck linked = MakeDirPrivate(P("link"));
  EXPECT_FALSE(linked.tightened);
  EXPECT_EQ(linked.warning, "");
  struct stat st{};
  ASSERT_EQ(::stat(P("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(MakeDirPrivate(P("missing")).warning, "");
}

// FsWrapper: a test fails one call and the rest stays real.
TEST_F(PosixFiles, WrapperInjectsAFault) {
  // Fails the status call for one name only, so that the error meets UniqueSibling in the middle
  // of its search.
  class DeniedLstat : public FsWrapper {
   public:
    using FsWrapper::FsWrapper;
    Result<FileInfo> Lstat(const std::string& path) override {
      if (BaseName(path) == "a (2).txt") return Error::From(kErrPermission);
      return FsWrapper::Lstat(path);
    }
  };
  DeniedLstat fs(&RealFs());
  ASSERT_TRUE(WriteNewFile(P("a.txt"), "", 0600).ok());
  // "a.txt" is taken, so the search goes on to "a (2).txt", whose status is refused. The refusal
  // must come back as an error; a name that could not be checked must not be handed out as free.
  Result<std::string> name = UniqueSibling(fs, dir_, "a.txt", nullptr);
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(IsPermission(name.error()));
  EXPECT_EQ(UniqueSibling(fs, dir_, "b.txt", nullptr).value(), "b.txt");
}

}  // namespace
}  // namespace pellix::fsx
