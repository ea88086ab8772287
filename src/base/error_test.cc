/*
 * Exercises the error chain, Result and the native OS error builders. Chains are built, wrapped
 * and then read back as text, sentinel, code or detail, so each case checks that wrapping loses
 * nothing. The cases share only two sentinels, which have equal text on purpose.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

inline constexpr Sentinel kErrA{"a went wrong"};
inline constexpr Sentinel kErrB{"a went wrong"};  // same text, other identity

struct Detail {
  int status;
};

TEST(Error, OkIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(Error::Wrap(e, "outer").ok());
  EXPECT_FALSE(e.Is(kErrA));
}

TEST(Error, WrapJoinsTextAndKeepsIdentityThroughDepth) {
  Error e = Error::From(kErrA);
  // Each pass puts its text in front, so level 4 leads and the sentinel ends up five links down.
  for (int i = 0; i < 5; ++i) e = Error::Wrap(e, "level " + std::to_string(i));
  EXPECT_EQ(e.Text(), "level 4: level 3: level 2: level 1: level 0: a went wrong");
  EXPECT_TRUE(Is(e, kErrA));
  // Identity is the object, never the text.
  EXPECT_FALSE(Is(e, kErrB));
}

TEST(Error, OpaqueWrapHidesCauseTextButNotIdentity) {
  Error e = Error::WrapOpaque(Error::From(kErrA), "the file is busy");
  EXPECT_EQ(e.Text(), "the file is busy");
  EXPECT_TRUE(Is(e, kErrA));
  // A normal wrap above still appends its cause, but the joining stops at the opaque link.
  EXPECT_EQ(Error::Wrap(e, "open x").Text(), "open x: the file is busy");
}

TEST(Error, NativeCodeAndDetailSurviveWrapping) {
  Error base = Error::Native("open x: access is denied", {NativeCode::Domain::kWin32, 5});
  // Code and detail sit on the same link, one below "sync", so both lookups have to walk down.
  Error e = Error::Wrap(base.WithDetail(Detail{503}), "sync");
  ASSERT_TRUE(e.Code().has_value());
  EXPECT_EQ(e.Code()->value, 5);
  EXPECT_EQ(e.Code()->domain, NativeCode::Domain::kWin32);
  ASSERT_NE(As<Detail>(e), nullptr);
  EXPECT_EQ(As<Detail>(e)->status, 503);
  // Details match by exact type; an int member inside Detail does not count.
  EXPECT_EQ(As<int>(e), nullptr);
  EXPECT_EQ(e.Text(), "sync: open x: access is denied");
}

TEST(Error, SecondDetailDoesNotHideTheFirst) {
  // The link already holds a Detail, so the second call pushes a link with empty text above it,
  // which must add no stray ": " to the text.
  Error e = Error::New("x").WithDetail(Detail{1}).WithDetail(std::string("s"));
  ASSERT_NE(As<Detail>(e), nullptr);
  ASSERT_NE(As<std::string>(e), nullptr);
  EXPECT_EQ(e.Text(), "x");
}

TEST(Error, SentinelWrapWithOwnText) {
  Error e = Error::Wrap(Error::New("disk says no"), kErrA, "could not write");
  EXPECT_EQ(e.Text(), "could not write: disk says no");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_EQ(e.Cause().Text(), "disk says no");
}

Result<int> half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  PELLIX_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and the second half fails; with 5 the first fails and the macro returns early.
  EXPECT_EQ(quarter(6).error().Text(), "odd");
  EXPECT_EQ(quarter(5).value_or(-1), -1);
  // A Result never holds an ok error.
  Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace pellix

#include "base/os_error.h"

namespace pellix {
namespace {

TEST(OsError, KeepsCodeAndLowerCasesTheSystemText) {
  Error e = ErrnoError("open a", 2);
  ASSERT_TRUE(e.Code().has_value());
  EXPECT_EQ(e.Code()->domain, NativeCode::Domain::kErrno);
  EXPECT_EQ(e.Code()->value, 2);
  // rfind at position 0 matches only the start, so the system's remaining wording may differ.
  EXPECT_EQ(e.Text().rfind("open a: no such file", 0), 0u) << e.Text();
  EXPECT_EQ(detail::lowerFirstWord("EOF reached"), "EOF reached");
  Error w = Win32Error("rename a -> b", 5);
  EXPECT_EQ(w.Code()->domain, NativeCode::Domain::kWin32);
  EXPECT_EQ(w.Code()->value, 5);
}

}  // namespace
}  // namespace pellix
