#include "fsx/testing/fs_contract.h"

#include "fsx/test_support_test.h"
#include "fsx/testing/mem_fs.h"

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
                     t.fs = std::move(fs);
                     t.case_insensitive = case_insensitive;
                     return t;
                   }};
}

FsFactory realFsFactory() {
  return FsFactory{"RealFs", [] {
                     FsUnderTest t;
                     t.fs = NewRealFs();
                     t.root = testing::MakeTempDir();
                     std::string root = t.root;
                     t.cleanup = [root] { (void)RealFs().RemoveAll(root); };
                     t.case_insensitive = RealFs().OS() == pathx::OS::kWindows;
                     t.wine = testing::OnWine();
                     return t;
                   }};
}

INSTANTIATE_TEST_SUITE_P(Fs, FsContract,
                         ::testing::Values(memFsFactory(false), memFsFactory(true), realFsFactory()),
                         FsContractName);

}  // namespace
}  // namespace pellix::fsx
