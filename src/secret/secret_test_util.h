// A private temporary folder for the credential store's tests.
#ifndef PELLIX_SECRET_SECRET_TEST_UTIL_H_
#define PELLIX_SECRET_SECRET_TEST_UTIL_H_

#include <string>

#include "testsupport/temp_dir.h"

namespace pellix::secret::testing {

class TempDir : public testsupport::TempDir {
 public:
  const std::string& path() const { return Path(); }
};

}  // namespace pellix::secret::testing

#endif  // PELLIX_SECRET_SECRET_TEST_UTIL_H_
