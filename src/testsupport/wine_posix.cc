/*
 * Wine runs Windows programs, so the POSIX build simply answers false.
 */
#include "testsupport/wine.h"

namespace pellix::testsupport {

bool OnWine() { return false; }

}  // namespace pellix::testsupport
