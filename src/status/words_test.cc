/*
 * Checks that plainErr keeps only the innermost phrase and cleans it for showing.
 */
#include "status/words.h"

#include <gtest/gtest.h>

#include "fsx/errors.h"

namespace pellix::status {
namespace {

TEST(PlainErr, KeepsTheSystemPhrase) {
  struct Case {
    Error err;
    std::string want;
  };
  // The tab, line break, control byte and invalid byte leave single spaces between words and none
  // at the ends; 250 letters come back as 200 and an ellipsis.
  const Case cases[] = {
      {fsx::PathError("lstat", "/a/b", Error::New("permission denied")), "permission denied"},
      // The system's phrase is kept whole, a colon in it included.
      {fsx::PathError("open", "C:\\x", Error::New("the file: is gone")), "the file: is gone"},
      {Error::New("no colon here"), "no colon here"},
      {Error::Wrap(Error::New("\tline\nbreak \x01 and\xff bad  "), "x"), "line break and bad"},
      {Error::Wrap(Error::New(std::string(250, 'a')), "x"), std::string(200, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(plainErr(c.err), c.want);
  }
}

}  // namespace
}  // namespace pellix::status
