// A link to a folder made the way a user would make one on this system: a
// symbolic link on POSIX, a junction on Windows.
#ifndef PELLIX_TESTS_INTEGRATION_FOLDER_LINK_TEST_UTIL_H_
#define PELLIX_TESTS_INTEGRATION_FOLDER_LINK_TEST_UTIL_H_

#include <string>

#include "base/error.h"

namespace pellix::engine::testing {

// Makes `link` (which must not exist) lead to the existing folder `target`
// (an absolute path). Fails where the system cannot make one: Wine makes
// neither junctions nor symbolic links for a program.
Error MakeFolderLink(const std::string& link, const std::string& target);

}  // namespace pellix::engine::testing

#endif  // PELLIX_TESTS_INTEGRATION_FOLDER_LINK_TEST_UTIL_H_
