/*
 * Checks the class tables, the four Is functions and the path error texts against expectations
 * written out by hand. One list of cases drives two tests that work in opposite directions: the
 * first runs each case through ClassOf and the Is functions, the second walks the tables to find
 * rows that no case covers. The rest covers sentinels, the ok error, and the text and detail of
 * path errors.
 */
#include "fsx/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "base/os_error.h"

namespace pellix::fsx {
namespace {

using D = NativeCode::Domain;

// One expected outcome; cls is nullopt for a code that must fall in no class.
struct ClassCase {
  const char* name;
  D domain;
  int64_t code;
  std::optional<ErrorClass> cls;
};

// The classes every native code must land in; written out here, apart from
// the tables, so a changed row shows up.
constexpr ClassCase kCases[] = {
    {"ENOENT", D::kErrno, 2, ErrorClass::kNotExist},
    {"EEXIST", D::kErrno, 17, ErrorClass::kExist},
    {"ENOTEMPTY", D::kErrno, 39, ErrorClass::kExist},
    {"EPERM", D::kErrno, 1, ErrorClass::kPermission},
    {"EACCES", D::kErrno, 13, ErrorClass::kPermission},
    {"ENOSPC", D::kErrno, 28, ErrorClass::kDiskFull},
    {"EDQUOT", D::kErrno, 122, ErrorClass::kDiskFull},
    {"ENOTDIR is no class", D::kErrno, 20, std::nullopt},
    {"EIO is no class", D::kErrno, 5, std::nullopt},
    {"ERROR_FILE_NOT_FOUND", D::kWin32, 2, ErrorClass::kNotExist},
    {"ERROR_PATH_NOT_FOUND", D::kWin32, 3, ErrorClass::kNotExist},
    {"ERROR_BAD_NETPATH", D::kWin32, 53, ErrorClass::kNotExist},
    {"ERROR_FILE_EXISTS", D::kWin32, 80, ErrorClass::kExist},
    {"ERROR_ALREADY_EXISTS", D::kWin32, 183, ErrorClass::kExist},
    {"ERROR_DIR_NOT_EMPTY", D::kWin32, 145, ErrorClass::kExist},
    {"ERROR_ACCESS_DENIED", D::kWin32, 5, ErrorClass::kPermission},
    {"ERROR_SHARING_VIOLATION", D::kWin32, 32, ErrorClass::kPermission},
    {"ERROR_LOCK_VIOLATION", D::kWin32, 33, ErrorClass::kPermission},
    {"ERROR_USER_MAPPED_FILE", D::kWin32, 1224, ErrorClass::kPermission},
    {"ERROR_DISK_FULL", D::kWin32, 112, ErrorClass::kDiskFull},
    {"ERROR_HANDLE_DISK_FULL", D::kWin32, 39, ErrorClass::kDiskFull},
    // The same numbers mean different things in the two domains.
    {"Win32 13 (ERROR_INVALID_DATA) is no class", D::kWin32, 13, std::nullopt},
    {"Win32 28 (ERROR_OUT_OF_PAPER) is no class", D::kWin32, 28, std::nullopt},
};

Error nativeError(D domain, int64_t code) {
  Error e = Error::Native("open x: system says no", NativeCode{domain, code});
  // Two levels of wrapping: classes must see through them.
  return Error::Wrap(Error::Wrap(e, "inner"), "outer");
}

TEST(ErrorClasses, EveryNativeCode) {
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Error err = nativeError(c.domain, c.code);
    EXPECT_EQ(ClassOf(NativeCode{c.domain, c.code}), c.cls);
    // For a case with no class each comparison on the right is false, so all four functions must
    // say no; otherwise exactly one must say yes.
    EXPECT_EQ(IsNotExist(err), c.cls == ErrorClass::kNotExist);
    EXPECT_EQ(IsExist(err), c.cls == ErrorClass::kExist);
    EXPECT_EQ(IsPermission(err), c.cls == ErrorClass::kPermission);
    EXPECT_EQ(IsDiskFull(err), c.cls == ErrorClass::kDiskFull);
  }
}

// Without this, a row added to a table but not to kCases would go unnoticed, since EveryNativeCode
// only visits the cases.
TEST(ErrorClasses, TablesHoldNoUntestedRow) {
  std::set<std::pair<D, int64_t>> tested;
  // The domain is part of the key: by number alone, the errno case 5 (EIO) would pass for Win32 5
  // (ERROR_ACCESS_DENIED).
  for (const ClassCase& c : kCases) tested.insert({c.domain, c.code});
  for (const NativeClassRow& r : ErrnoClassTable()) {
    EXPECT_TRUE(tested.count({D::kErrno, r.code})) << r.name;
  }
  for (const NativeClassRow& r : Win32ClassTable()) {
    EXPECT_TRUE(tested.count({D::kWin32, r.code})) << r.name;
  }
}

TEST(ErrorClasses, SentinelsAndOk) {
  // A default-constructed Error is ok, and ok belongs to no class.
  Error ok;
  EXPECT_FALSE(IsNotExist(ok));
  EXPECT_FALSE(IsExist(ok));
  EXPECT_FALSE(IsPermission(ok));
  EXPECT_FALSE(IsDiskFull(ok));
  // No native code is given here, so a yes can only come from finding the sentinel under five
  // wrappers.
  Error deep = Error::From(kErrDiskFull);
  for (int i = 0; i < 5; ++i) deep = Error::Wrap(deep, "level");
  EXPECT_TRUE(IsDiskFull(deep));
  EXPECT_FALSE(IsPermission(deep));
  EXPECT_TRUE(IsNotExist(Error::Wrap(Error::From(kErrNotExist), "lstat a")));
  EXPECT_TRUE(IsExist(Error::From(kErrExist)));
  EXPECT_TRUE(IsPermission(Error::From(kErrPermission)));
  EXPECT_FALSE(IsDiskFull(Error::New("the disk is full")));  // text never decides
  // A wrapper with a code of its own above the deciding one.
  Error two = Error::Native("outer", NativeCode{D::kWin32, 1});
  EXPECT_FALSE(IsDiskFull(two));
  EXPECT_TRUE(IsDiskFull(Error::Wrap(Win32Error("write f", 112), "copy")));
}

TEST(ErrorClasses, PathAndLinkErrorTexts) {
  Error cause = Error::New("boom");
  Error p = PathError("open", "/a/b", cause);
  EXPECT_EQ(p.Text(), "open /a/b: boom");
  // ASSERT rather than EXPECT, so that a missing detail ends the test before the next line
  // dereferences the null pointer.
  ASSERT_NE(As<PathErrorDetail>(p), nullptr);
  EXPECT_EQ(As<PathErrorDetail>(p)->path, "/a/b");
  EXPECT_EQ(LinkError("rename", "a", "b", cause).Text(), "rename a -> b: boom");
}

}  // namespace
}  // namespace pellix::fsx
