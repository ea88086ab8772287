// UTF-8 <-> UTF-16 for the Windows calls of this layer (base's helpers) and
// the environment read as UTF-16. Windows builds only.
#ifndef PELLIX_FSX_WIDE_WIN_H_
#define PELLIX_FSX_WIDE_WIN_H_

#include <string>
#include <string_view>

#include "base/win/wide.h"

namespace pellix::fsx {

using win::Narrow;
using win::Widen;

// The value of an environment variable read as UTF-16 ("" when unset).
std::string EnvValueWide(const wchar_t* name);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_WIDE_WIN_H_
