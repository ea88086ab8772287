/*
 * Adds the extended-length prefix to long drive and UNC paths, and hands back the input, not the
 * cleaned form, where no rule fits.
 */
#include "fsx/long_path.h"

#include "base/text.h"
#include "fsx/native_path.h"

namespace pellix::fsx {

std::string longPathWith(std::string_view path, const MakeAbsolute& abs) {
  if (path.size() < kLongPathBytes || HasPrefix(path, "\\\\?\\") || HasPrefix(path, "\\??\\")) {
    return std::string(path);
  }
  Result<std::string> a = abs(path);
  if (!a.ok()) return std::string(path);
  // Windows does not normalize what follows "\\?\", so dots and forward slashes must go before the
  // prefix is added.
  std::string clean = detail::cleanPath(*a, detail::PathStyle::kWindows);
  // Dropping one of the two leading backslashes turns "\\srv\share" into "\\?\UNC\srv\share".
  if (HasPrefix(clean, "\\\\")) return "\\\\?\\UNC" + clean.substr(1);
  if (clean.size() >= 2 && clean[1] == ':') return "\\\\?\\" + clean;
  return std::string(path);
}

}  // namespace pellix::fsx
