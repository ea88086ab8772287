#include "fsx/private_file.h"

namespace pellix::fsx {

// Access lists are left as the folder's place gives them; see the header.
PrivateDirCheck MakeDirPrivate(const std::string&) { return {}; }

}  // namespace pellix::fsx
