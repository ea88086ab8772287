// The extended-length ("\\?\") form of long Windows paths, as pure text so
// every build tests it; only making a path absolute needs the system
// (GetFullPathNameW), and that is passed in.
#ifndef PELLIX_FSX_LONG_PATH_H_
#define PELLIX_FSX_LONG_PATH_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::fsx {

// Paths this long (bytes of UTF-8) or longer get the prefix; shorter ones are
// left alone, well inside the 260-character limit of the plain form.
inline constexpr size_t kLongPathBytes = 240;

using MakeAbsolute = std::function<Result<std::string>(std::string_view)>;

// 1. Shorter than 240 bytes, or already "\\?\" or "\??\": unchanged.
// 2. Made absolute and cleaned; when making it absolute fails: unchanged.
// 3. "\\server\share\rest" gives "\\?\UNC\server\share\rest".
// 4. "C:\rest" gives "\\?\C:\rest".
// 5. Anything else: unchanged.
std::string longPathWith(std::string_view path, const MakeAbsolute& abs);

// The Windows RealFs's form of longPathWith, with GetFullPathNameW.
// Windows builds only.
std::string longPath(std::string_view path);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_LONG_PATH_H_
