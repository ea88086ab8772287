// Opening a folder to every user of the computer, for tests of the checks
// that refuse such folders.
#ifndef PELLIX_TESTSUPPORT_PERMISSIONS_H_
#define PELLIX_TESTSUPPORT_PERMISSIONS_H_

#include <string>

#include "base/error.h"

namespace pellix::testsupport {

// Lets every user of the computer write into the folder and delete it:
// POSIX mode 0777 (without the sticky bit); on Windows an entry granting
// Everyone full control is added to the folder's access list.
Error LetEveryoneWrite(const std::string& folder);

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_PERMISSIONS_H_
