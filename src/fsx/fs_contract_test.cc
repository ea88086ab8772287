/*
 * Runs the shared filesystem contract suite against an in-memory filesystem, once case-sensitive
 * and once not, and against the real one on disk. Each factory pairs a name with a closure that
 * builds a fresh FsUnderTest: a filesystem, a root folder and, where links can be made, a symlink
 * function. The suite takes the factories as its parameters.
 */
#include "fsx/testing/fs_contract.h"

#include "fsx/test_support_test_util.h"
#include "fsx/testing/mem_fs.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wine.h"

namespace pellix::fsx {
namespace {

FsFactory memFsFactory(bool case_insensitive) {
  return FsFactory{case_insensitive ? "MemFsCaseInsensitive" : "MemFs", [case_insensitive] {
                     FsUnderTest t;
                     MemFs::Options o;
                     o.case_insensitive = case_insensitive;
                     auto fs = std::make_unique<MemFs>(o);
                     t.root = JoinPath(testing::NativeRoot(), "work");
                     EXPECT_TRUE(fs->MkdirAll(t.root, 0700).ok());
                     // Taken before fs is moved into t.fs. The move leaves the object at the same
                     // address, so the symlink closure works for as long as t.fs keeps it alive.
                     MemFs* mem = fs.get();
                     t.symlink = [mem](const std::string& target, const std::string& path) {
                       return mem->Symlink(target, path);
                     };
                     t.fs = std::move(fs);
                     t.case_insensitive = case_insensitive;
                     return t;
                   }};
}

FsFactory realFsFactory() {
  return FsFactory{"RealFs", [] {
                     FsUnderTest t;
                     t.fs = NewRealFs();
                     // Shared with the cleanup closure, which keeps the TempDir alive after this
                     // lambda returns; running cleanup drops that reference.
                     auto tmp = std::make_shared<testsupport::TempDir>();
                     t.root = tmp->Path();
                     t.cleanup = [tmp]() mutable { tmp.reset(); };
                     t.case_insensitive = RealFs().OS() == pathx::OS::kWindows;
                     t.wine = testsupport::OnWine();
                     // Wine's status calls do not see the links it makes.
                     if (!t.wine && testing::CanMakeSymlinks(t.root)) t.symlink = testing::MakeSymlink;
                     return t;
                   }};
}

INSTANTIATE_TEST_SUITE_P(Fs, FsContract,
                         ::testing::Values(memFsFactory(false), memFsFactory(true), realFsFactory()),
                         FsContractName);

}  // namespace
}  // namespace pellix::fsx
