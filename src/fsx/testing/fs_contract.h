// The contract every FS implementation keeps, as one parameterised test
// suite. A fake may stand in for RealFs only while it passes this suite.
//
// Include this header in exactly one test file of a test program and
// instantiate the suite with the implementations to check:
//
//   INSTANTIATE_TEST_SUITE_P(Fs, FsContract, ::testing::Values(MemFsFactory(), RealFsFactory()),
//                            FsContractName);
#ifndef PELLIX_FSX_TESTING_FS_CONTRACT_H_
#define PELLIX_FSX_TESTING_FS_CONTRACT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/fs.h"
#include "fsx/unique_sibling.h"

namespace pellix::fsx {

// One implementation under test, with an empty folder to work in.
struct FsUnderTest {
  // Owns the implementation; the fixture keeps a plain pointer to it for the length of one test.
  std::unique_ptr<FS> fs;
  // Must be empty at the start, because several tests compare the complete listing of this folder.
  std::string root;
  // Optional. It runs in TearDown, while fs is still alive.
  std::function<void()> cleanup;
  // Names match without regard to case (Windows rules).
  bool case_insensitive = false;
  // Wine, whose case-only renames report success and change nothing.
  bool wine = false;
  // Makes a symbolic link at path leading to target; null when this
  // implementation cannot make links here (the link cases then skip).
  std::function<Error(const std::string& target, const std::string& path)> symlink;
};

// Makes a fresh FsUnderTest for each test, so nothing one test leaves behind reaches the next. The
// name becomes part of the test's name.
struct FsFactory {
  std::string name;
  std::function<FsUnderTest()> make;
};

// GoogleTest accepts only letters, digits and underscores here and wants each name to be unique,
// so the factory names must keep to that.
inline std::string FsContractName(const ::testing::TestParamInfo<FsFactory>& info) {
  return info.param.name;
}

// Writes a whole new file through fs.
inline Error WriteAll(FS& fs, const std::string& path, std::string_view data) {
  // CreateExcl refuses a path that exists, so this helper cannot overwrite anything and a repeated
  // name in a test shows up as an error.
  PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.CreateExcl(path, 0600));
  Result<size_t> n = f->Write(data);
  // Closed before the write result is looked at, so the file is released on both paths. If both
  // steps fail, the write error is the one returned, being the earlier cause.
  Error closed = f->Close();
  if (!n.ok()) return n.error();
  return closed;
}

// Reads a whole file through fs.
inline Result<std::string> ReadAll(FS& fs, const std::string& path) {
  PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.Open(path));
  std::string out;
  char buf[4096];
  for (;;) {
    // The end of the file arrives as the error kErrEOF, not as a count of zero. A 5000-byte file
    // may come as 4096 bytes, then 904, then kErrEOF, and only then is the collected text
    // returned.
    Result<size_t> n = f->Read(buf);
    if (!n.ok()) {
      (void)f->Close();
      if (Is(n.error(), kErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
}

// Sets up one implementation per test and offers short helpers whose results can be compared
// directly. A helper that fails returns its error as text, so the comparison fails and shows the
// reason.
class FsContract : public ::testing::TestWithParam<FsFactory> {
 protected:
  void SetUp() override {
    t_ = GetParam().make();
    // A fatal failure here skips the test body, but TearDown still runs, and with it the cleanup.
    ASSERT_TRUE(t_.fs != nullptr);
    fs_ = t_.fs.get();
  }
  void TearDown() override {
    if (t_.cleanup) t_.cleanup();
  }
  std::string P(std::string_view name) const { return JoinPath(t_.root, name); }
  std::string Content(const std::string& path) {
    Result<std::string> r = ReadAll(*fs_, path);
    // Angle brackets mark an error text, so it cannot pass for the short contents the tests
    // expect.
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> r = fs_->ReadDir(dir);
    if (!r.ok()) return {"<" + r.error().Text() + ">"};
    // A trailing slash marks a folder. The order is left as ReadDir gave it, and the tests compare
    // with sorted lists, so ReadDir must return its entries sorted by name.
    for (const DirEntry& e : *r) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  }

  FsUnderTest t_;
  FS* fs_ = nullptr;
};

TEST_P(FsContract, CreateExclWritesAndRefusesAnExistingPath) {
  ASSERT_TRUE(WriteAll(*fs_, P("a.txt"), "hello").ok());
  EXPECT_EQ(Content(P("a.txt")), "hello");
  Result<std::unique_ptr<File>> again = fs_->CreateExcl(P("a.txt"), 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExist(again.error())) << again.error().Text();
  EXPECT_EQ(Content(P("a.txt")), "hello");
  ASSERT_TRUE(fs_->Mkdir(P("d"), 0700).ok());
  // A folder in the way counts as an existing item too; the error must not be of some other class
  // just because the path is no file.
  Result<std::unique_ptr<File>> onto_dir = fs_->CreateExcl(P("d"), 0600);
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_TRUE(IsExist(onto_dir.error())) << onto_dir.error().Text();
}

TEST_P(FsContract, MissingItemsFailInTheNotExistClass) {
  std::string missing = P("missing");
  // The calls run from top to bottom while the array is filled, before the first check. None may
  // create the missing item or P("b"), or a later row would see a different state.
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"Lstat", fs_->Lstat(missing).error()},
      {"Open", fs_->Open(missing).error()},
      {"OpenForAppend", fs_->OpenForAppend(missing).error()},
      {"OpenNoFollow", fs_->OpenNoFollow(missing).error()},
      {"Remove", fs_->Remove(missing)},
      {"Rename", fs_->Rename(missing, P("b"))},
      {"RenameNoReplace", fs_->RenameNoReplace(missing, P("b"))},
      {"Trash", fs_->Trash(missing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsNotExist(c.err)) << c.err.Text();
  }
  // OpenForAppend never creates the file.
  EXPECT_TRUE(IsNotExist(fs_->Lstat(missing).error()));
  // Removing what is not there counts as success, unlike Remove above, so callers can clean up
  // without looking first.
  EXPECT_TRUE(fs_->RemoveAll(missing).ok());
}

// Every failure names its operation and path in a PathErrorDetail, and the
// innermost error of the chain is the system's own (or the fake's
// sentinel), which alone decides the class.
TEST_P(FsContract, FailuresCarryThePathAndTheSystemError) {
  std::string missing = P("missing");
  ASSERT_TRUE(fs_->Mkdir(P("d"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, P("f"), "x").ok());
  // One row per failing call: the path the error must name, the second path for renames (empty for
  // the others) and the class the error must belong to.
  struct Case {
    const char* name;
    Error err;
    std::string path;
    std::string to;
    bool (*cls)(const Error&);
  } cases[] = {
      {"Lstat", fs_->Lstat(missing).error(), missing, "", IsNotExist},
      {"Open", fs_->Open(missing).error(), missing, "", IsNotExist},
      {"OpenForAppend", fs_->OpenForAppend(missing).error(), missing, "", IsNotExist},
      {"ReadDir", fs_->ReadDir(missing).error(), missing, "", IsNotExist},
      {"Remove", fs_->Remove(missing), missing, "", IsNotExist},
      {"Chtimes", fs_->Chtimes(missing, TimePoint{}), missing, "", IsNotExist},
      {"Mkdir", fs_->Mkdir(P("d"), 0700), P("d"), "", IsExist},
      {"CreateExcl", fs_->CreateExcl(P("f"), 0600).error(), P("f"), "", IsExist},
      {"Rename", fs_->Rename(missing, P("b")), missing, P("b"), IsNotExist},
      {"RenameNoReplace", fs_->RenameNoReplace(P("f"), P("d")), P("f"), P("d"), IsExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.err.ok());
    // As finds the detail anywhere in the error's chain; null would mean the failure carries no
    // path at all.
    const PathErrorDetail* d = c.err.As<PathErrorDetail>();
    ASSERT_NE(d, nullptr) << c.err.Text();
    EXPECT_EQ(d->path, c.path);
    EXPECT_EQ(d->to, c.to);
    EXPECT_FALSE(d->op.empty());
    // The message must begin with the operation and the path, for instance "open", a space and
    // then the path, so that it reads the same for each implementation.
    EXPECT_TRUE(HasPrefix(c.err.Text(), d->op + " " + c.path)) << c.err.Text();
    // The class is tested on the innermost error, so a wrapper that merely claims a class would
    // not pass.
    EXPECT_TRUE(c.cls(c.err.Innermost())) << c.err.Text();
  }
}

TEST_P(FsContract, RenameNoReplaceNeverOverwrites) {
  ASSERT_TRUE(WriteAll(*fs_, P("from"), "new").ok());
  ASSERT_TRUE(WriteAll(*fs_, P("to"), "old").ok());
  ASSERT_TRUE(fs_->Mkdir(P("dir"), 0700).ok());
  ASSERT_TRUE(fs_->Mkdir(P("dir2"), 0700).ok());
  // The last row matters most on POSIX, where a plain rename replaces an empty folder without
  // complaint; an implementation built on it alone fails here.
  struct Case {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"file onto file", P("from"), P("to")},
      {"file onto folder", P("from"), P("dir")},
      {"folder onto file", P("dir"), P("to")},
      {"folder onto empty folder", P("dir"), P("dir2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = fs_->RenameNoReplace(c.from, c.to);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(IsExist(err)) << err.Text();
  }
  // After four refusals both files must hold their old text, and the listing must show that
  // nothing was moved, lost or left over.
  EXPECT_EQ(Content(P("from")), "new");
  EXPECT_EQ(Content(P("to")), "old");
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"dir/", "dir2/", "from", "to"}));
}

TEST_P(FsContract, RenameNoReplaceMovesAndKeepsTheIdentity) {
  ASSERT_TRUE(fs_->MkdirAll(P("a/b"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, JoinPath(P("a/b"), "f"), "x").ok());
  Result<FileInfo> before_info = fs_->Lstat(P("a"));
  ASSERT_TRUE(before_info.ok());
  // Taken before the move, to be compared with the identity found under the new name. Only the
  // name may change.
  FileID before = fs_->Identity(P("a"), *before_info);
  // Checked first, so that the comparison below rests on a real identity and not on two failed
  // lookups.
  ASSERT_TRUE(before.Valid());
  ASSERT_TRUE(fs_->RenameNoReplace(P("a"), P("c")).ok());
  EXPECT_TRUE(IsNotExist(fs_->Lstat(P("a")).error()));
  Result<FileInfo> after_info = fs_->Lstat(P("c"));
  ASSERT_TRUE(after_info.ok());
  EXPECT_TRUE(fs_->Identity(P("c"), *after_info).Equal(before));
  // What lies inside the folder moves along with it, at any depth: a/b/f is now c/b/f.
  EXPECT_EQ(Content(JoinPath(JoinPath(P("c"), "b"), "f")), "x");
}

TEST_P(FsContract, RenameReplacesAnExistingFile) {
  ASSERT_TRUE(WriteAll(*fs_, P("from"), "new").ok());
  ASSERT_TRUE(WriteAll(*fs_, P("to"), "old").ok());
  ASSERT_TRUE(fs_->Rename(P("from"), P("to")).ok());
  EXPECT_EQ(Content(P("to")), "new");
  // The old name must be gone as well; a copy that left the source in place would show two
  // entries.
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"to"}));
}

TEST_P(FsContract, CaseRules) {
  ASSERT_TRUE(WriteAll(*fs_, P("a.txt"), "x").ok());
  Result<FileInfo> upper = fs_->Lstat(P("A.TXT"));
  // Where case matters, a.txt and A.txt are two files. The listing puts A.txt first because
  // sorting goes by character code, and "A" (65) comes before "a" (97).
  if (!t_.case_insensitive) {
    EXPECT_TRUE(IsNotExist(upper.error()));
    ASSERT_TRUE(WriteAll(*fs_, P("A.txt"), "y").ok());
    EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"A.txt", "a.txt"}));
    return;
  }
  ASSERT_TRUE(upper.ok());
  // Where case does not matter, the other spelling names the same file, so creating it must fail
  // as existing.
  Result<std::unique_ptr<File>> clash = fs_->CreateExcl(P("A.txt"), 0600);
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(IsExist(clash.error()));
  if (t_.wine) GTEST_SKIP() << "Wine reports success for a case-only rename but keeps the old case";
  // The target name already leads to the item being renamed. The no-replace rule must not take the
  // item for its own obstacle, and the listing must then show the new spelling.
  ASSERT_TRUE(fs_->RenameNoReplace(P("a.txt"), P("A.txt")).ok());
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"A.txt"}));
}

TEST_P(FsContract, FoldersAreCreatedListedAndRemoved) {
  ASSERT_TRUE(fs_->MkdirAll(P("x/y/z"), 0700).ok());
  EXPECT_TRUE(fs_->MkdirAll(P("x/y"), 0700).ok());  // existing folder: fine
  Error again = fs_->Mkdir(P("x"), 0700);
  EXPECT_TRUE(IsExist(again)) << again.Text();
  ASSERT_TRUE(WriteAll(*fs_, P("b.txt"), "b").ok());
  ASSERT_TRUE(WriteAll(*fs_, P("a.txt"), "a").ok());
  // A file in the folder's place is an error, although an existing folder is accepted above.
  EXPECT_FALSE(fs_->MkdirAll(P("b.txt"), 0700).ok());
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"a.txt", "b.txt", "x/"}));

  // A folder with entries is never removed by Remove or RemoveEmptyDir.
  EXPECT_FALSE(fs_->Remove(P("x")).ok());
  EXPECT_FALSE(fs_->RemoveEmptyDir(P("x")).ok());
  EXPECT_TRUE(fs_->Lstat(P("x/y/z")).ok());
  Error not_dir = fs_->RemoveEmptyDir(P("a.txt"));
  // The exact text is part of the contract, and the file must survive the call.
  EXPECT_EQ(not_dir.Text(), "not a directory: " + P("a.txt"));
  EXPECT_TRUE(fs_->Lstat(P("a.txt")).ok());
  // The order counts: y can be removed only after z has gone, since Remove refuses a folder with
  // entries.
  EXPECT_TRUE(fs_->RemoveEmptyDir(P("x/y/z")).ok());
  EXPECT_TRUE(fs_->Remove(P("x/y")).ok());
  EXPECT_TRUE(fs_->Remove(P("a.txt")).ok());
  ASSERT_TRUE(fs_->MkdirAll(P("x/q"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, P("x/q/f"), "f").ok());
  // x now holds q and a file in it, which RemoveAll must take in one call although Remove would
  // refuse.
  EXPECT_TRUE(fs_->RemoveAll(P("x")).ok());
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"b.txt"}));
}

TEST_P(FsContract, StatusOfFilesAndFolders) {
  ASSERT_TRUE(WriteAll(*fs_, P("f"), "12345").ok());
  ASSERT_TRUE(fs_->Mkdir(P("d"), 0700).ok());
  Result<FileInfo> f = fs_->Lstat(P("f"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->name, "f");
  EXPECT_EQ(f->size, 5);
  EXPECT_FALSE(f->is_dir);
  EXPECT_TRUE(f->IsRegular());
  EXPECT_FALSE(IsSpecial(*f));
  EXPECT_FALSE(IsReparsePoint(*f));
  Result<FileInfo> d = fs_->Lstat(P("d"));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_dir);
  EXPECT_TRUE(d->mode & kModeDir);
  EXPECT_FALSE(IsSpecial(*d));

  // The quarter second tests precision below one second: 1700000000 s + 250 ms is
  // 1700000000250000000 ns. A store that rounds to whole seconds would fail.
  TimePoint t = TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(fs_->Chtimes(P("f"), t).ok());
  Result<FileInfo> touched = fs_->Lstat(P("f"));
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->MtimeNano(), 1700000000250000000LL);

  // The identity is real, distinct per item and absent for a missing one.
  FileID fi = fs_->Identity(P("f"), *f);
  FileID di = fs_->Identity(P("d"), *d);
  EXPECT_TRUE(fi.Valid());
  EXPECT_FALSE(fi.Equal(di));
  // A failed lookup gives an invalid identity, not an error, so callers have to check Valid.
  EXPECT_FALSE(fs_->Identity(P("missing"), FileInfo{}).Valid());
  Result<bool> same = fs_->SameVolume(P("f"), P("d"));
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(*same);
  // A missing path is an error and not the answer "false", which would wrongly say the items lie
  // on different volumes.
  EXPECT_FALSE(fs_->SameVolume(P("missing"), P("d")).ok());

  Result<uint64_t> free_dir = fs_->DiskFree(t_.root);
  // The free space can be asked for through a file as well as a folder.
  Result<uint64_t> free_file = fs_->DiskFree(P("f"));
  ASSERT_TRUE(free_dir.ok()) << free_dir.error().Text();
  ASSERT_TRUE(free_file.ok()) << free_file.error().Text();
  EXPECT_GT(*free_dir, 0u);
  EXPECT_GT(*free_file, 0u);
  EXPECT_TRUE(fs_->Hide(P("d")).ok());
  Result<FileInfo> hidden = fs_->Lstat(P("d"));
  ASSERT_TRUE(hidden.ok());
  // The attributes are optional. An implementation without them passes as long as Hide reports
  // success.
  if (hidden->attributes) {
    EXPECT_TRUE(*hidden->attributes & kAttrHidden);
  }
}

TEST_P(FsContract, OpenFilesReadWriteSeekAndTruncate) {
  ASSERT_TRUE(WriteAll(*fs_, P("f"), "hello").ok());
  Result<std::unique_ptr<File>> f = fs_->OpenForAppend(P("f"));
  ASSERT_TRUE(f.ok()) << f.error().Text();
  File& file = **f;
  EXPECT_EQ(file.Name(), P("f"));
  // Moves to the end explicitly, so the test does not depend on where OpenForAppend leaves the
  // position.
  Result<int64_t> end = file.Seek(0, Whence::kEnd);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 5);
  ASSERT_TRUE(file.Write(std::string_view(" world")).ok());
  ASSERT_TRUE(file.Sync().ok());
  Result<FileInfo> st = file.Stat();
  ASSERT_TRUE(st.ok());
  // The 5 bytes of "hello" and the 6 of " world" make 11; the open file's own status must already
  // show them.
  EXPECT_EQ(st->size, 11);
  // Cutting to 4 bytes leaves "hell", and reading from offset 1 then gives the 3 bytes "ell",
  // fewer than the buffer holds.
  ASSERT_TRUE(file.Truncate(4).ok());
  ASSERT_TRUE(file.Seek(1, Whence::kStart).ok());
  char buf[16];
  Result<size_t> n = file.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ell");
  // The short read above is a success; the end is reported only by the next call, which has
  // nothing left to give.
  Result<size_t> eof = file.Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(Is(eof.error(), kErrEOF));
  EXPECT_TRUE(file.Close().ok());
  EXPECT_EQ(Content(P("f")), "hell");
}

TEST_P(FsContract, ChmodTakesAwayWriting) {
  ASSERT_TRUE(WriteAll(*fs_, P("f"), "x").ok());
  ASSERT_TRUE(fs_->Chmod(P("f"), 0400).ok());
  Result<FileInfo> ro = fs_->Lstat(P("f"));
  ASSERT_TRUE(ro.ok());
  // 0200 is the owner-write bit. Only this bit is compared, because the others may differ between
  // systems.
  EXPECT_EQ(ro->mode & 0200, 0u);
  ASSERT_TRUE(fs_->Chmod(P("f"), 0600).ok());
  Result<FileInfo> rw = fs_->Lstat(P("f"));
  ASSERT_TRUE(rw.ok());
  EXPECT_NE(rw->mode & 0200, 0u);
}

TEST_P(FsContract, TrashTakesTheItemAway) {
  ASSERT_TRUE(fs_->MkdirAll(P("d/sub"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, P("d/sub/f"), "x").ok());
  ASSERT_TRUE(WriteAll(*fs_, P("g"), "y").ok());
  // Covers a folder with contents and a single file; both must vanish from their old place.
  Error err = fs_->Trash(P("d"));
  ASSERT_TRUE(err.ok()) << err.Text();
  err = fs_->Trash(P("g"));
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(IsNotExist(fs_->Lstat(P("d")).error()));
  EXPECT_TRUE(IsNotExist(fs_->Lstat(P("g")).error()));
}

TEST_P(FsContract, UniqueSiblingSkipsTakenNames) {
  ASSERT_TRUE(WriteAll(*fs_, P("a.txt"), "").ok());
  ASSERT_TRUE(WriteAll(*fs_, P("a (2).txt"), "").ok());
  // Counting starts at 2 and the number goes before the extension. With a.txt and "a (2).txt" on
  // disk, 3 is the first free one.
  Result<std::string> free = UniqueSibling(*fs_, t_.root, "a.txt", nullptr);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, "a (3).txt");
  // Names in the set count as taken although no such file exists, so a caller can reserve several
  // names before making the files. That pushes the result on to 4.
  std::set<std::string> taken = {"a (3).txt"};
  free = UniqueSibling(*fs_, t_.root, "a.txt", &taken);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, "a (4).txt");
  free = UniqueSibling(*fs_, t_.root, "b.txt", nullptr);
  ASSERT_TRUE(free.ok());
  // A free name comes back unchanged, without a number.
  EXPECT_EQ(*free, "b.txt");
}

TEST_P(FsContract, LinksAreSeenAsThemselves) {
  if (!t_.symlink) GTEST_SKIP() << "no symbolic links here (Wine does not see the links it makes; Windows wants developer mode)";
  ASSERT_TRUE(fs_->MkdirAll(P("target/sub"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, P("file"), "x").ok());
  ASSERT_TRUE(t_.symlink(P("target"), P("to-dir")).ok());
  ASSERT_TRUE(t_.symlink(P("file"), P("to-file")).ok());
  // This link's target does not exist. Lstat must still succeed, since it describes the link and
  // not what it leads to.
  ASSERT_TRUE(t_.symlink(P("nowhere"), P("dangling")).ok());
  for (const char* name : {"to-dir", "to-file", "dangling"}) {
    SCOPED_TRACE(name);
    Result<FileInfo> info = fs_->Lstat(P(name));
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_TRUE(info->mode & kModeSymlink);
    // Also holds for the link to a folder. If it passed for a folder, code that walks a tree could
    // leave the tree through it.
    EXPECT_FALSE(info->is_dir);
    EXPECT_TRUE(IsSpecial(*info));
  }
  Result<std::vector<DirEntry>> entries = fs_->ReadDir(t_.root);
  ASSERT_TRUE(entries.ok());
  // The listing must agree with Lstat about links, because callers may decide from the entry alone
  // whether to descend.
  for (const DirEntry& e : *entries) {
    if (e.name != "to-dir") continue;
    EXPECT_FALSE(e.is_dir);
    EXPECT_TRUE(e.type & kModeSymlink);
  }
  // Remove takes the link, never what it leads to.
  EXPECT_TRUE(fs_->Remove(P("to-dir")).ok());
  EXPECT_TRUE(fs_->Remove(P("to-file")).ok());
  // The folder and the file behind the links must be untouched.
  EXPECT_TRUE(fs_->Lstat(P("target/sub")).ok());
  EXPECT_EQ(Content(P("file")), "x");
}

TEST_P(FsContract, OpenNoFollowReadsPlainFilesAndRefusesLinks) {
  ASSERT_TRUE(WriteAll(*fs_, P("file"), "secret").ok());
  Result<std::unique_ptr<File>> plain = fs_->OpenNoFollow(P("file"));
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  char buf[16];
  Result<size_t> n = (*plain)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "secret");
  // Read-only: the open never gives a way to change the file.
  EXPECT_FALSE((*plain)->Write("x").ok());
  EXPECT_TRUE((*plain)->Close().ok());

  // The checks on a plain file have run by now; only the part about links is skipped.
  if (!t_.symlink) GTEST_SKIP() << "no symbolic links here (Wine does not see the links it makes; Windows wants developer mode)";
  ASSERT_TRUE(fs_->Mkdir(P("dir"), 0700).ok());
  ASSERT_TRUE(t_.symlink(P("file"), P("to-file")).ok());
  ASSERT_TRUE(t_.symlink(P("dir"), P("to-dir")).ok());
  ASSERT_TRUE(t_.symlink(P("nowhere"), P("dangling")).ok());
  for (const char* name : {"to-file", "to-dir", "dangling"}) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<File>> f = fs_->OpenNoFollow(P(name));
    ASSERT_FALSE(f.ok());
    // All three links give the same error, whether they lead to a file, a folder or nothing.
    EXPECT_TRUE(Is(f.error(), kErrNotPlainFile)) << f.error().Text();
    // Never "missing": a caller must not take the link's place for a gap.
    EXPECT_FALSE(IsNotExist(f.error())) << f.error().Text();
    const PathErrorDetail* d = f.error().As<PathErrorDetail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->op, "open");
    EXPECT_EQ(d->path, P(name));
  }
  // A link in a folder above the path is followed, as Open follows it.
  ASSERT_TRUE(WriteAll(*fs_, P("dir/inner"), "in").ok());
  Result<std::unique_ptr<File>> through = fs_->OpenNoFollow(P("to-dir/inner"));
  EXPECT_TRUE(through.ok()) << through.error().Text();
  EXPECT_EQ(Content(P("file")), "secret");
}

TEST_P(FsContract, RemoveAllNeverFollowsLinks) {
  if (!t_.symlink) GTEST_SKIP() << "no symbolic links here (Wine does not see the links it makes; Windows wants developer mode)";
  ASSERT_TRUE(fs_->MkdirAll(P("outside/keep"), 0700).ok());
  ASSERT_TRUE(WriteAll(*fs_, P("outside/keep/f"), "x").ok());
  ASSERT_TRUE(fs_->MkdirAll(P("tree/sub"), 0700).ok());
  // The link sits two levels down, so the removal has to recognise it during the walk and not only
  // at the top.
  ASSERT_TRUE(t_.symlink(P("outside"), P("tree/sub/link")).ok());
  ASSERT_TRUE(t_.symlink(P("outside"), P("top-link")).ok());
  EXPECT_TRUE(fs_->RemoveAll(P("tree")).ok());
  EXPECT_TRUE(IsNotExist(fs_->Lstat(P("tree")).error()));
  // A link given to RemoveAll itself goes as a link.
  EXPECT_TRUE(fs_->RemoveAll(P("top-link")).ok());
  EXPECT_TRUE(IsNotExist(fs_->Lstat(P("top-link")).error()));
  // The file behind both links must still be there with its text; following either link would have
  // deleted it.
  EXPECT_EQ(Content(P("outside/keep/f")), "x");
  EXPECT_EQ(Names(t_.root), (std::vector<std::string>{"outside/"}));
}

TEST_P(FsContract, ReadDirOfAFileOrAMissingPathFails) {
  ASSERT_TRUE(WriteAll(*fs_, P("f"), "x").ok());
  Result<std::vector<DirEntry>> file = fs_->ReadDir(P("f"));
  // For a file any error will do, as systems differ here; a missing folder must fail in the
  // not-exist class.
  EXPECT_FALSE(file.ok());
  Result<std::vector<DirEntry>> missing = fs_->ReadDir(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_TESTING_FS_CONTRACT_H_
