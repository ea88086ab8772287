/*
 * Tells special items and reparse points by their mode or attribute bits, and turns sync paths
 * into native ones.
 */
#include "fsx/fs.h"

#include <algorithm>

#include "fsx/native_path.h"

namespace pellix::fsx {

bool IsSpecial(const FileInfo& info) { return (info.mode & kModeType & ~kModeDir) != 0; }

bool IsReparsePoint(const FileInfo& info) {
  return info.attributes.has_value() && (*info.attributes & kAttrReparsePoint) != 0;
}

std::string AbsOf(std::string_view root, std::string_view p) {
  // Root is returned as given here, without the cleaning that joined paths get.
  if (p.empty()) return std::string(root);
  detail::PathStyle style = detail::nativeStyle();
  std::string rel(p);
  if (style == detail::PathStyle::kWindows) std::replace(rel.begin(), rel.end(), '/', '\\');
  return detail::cleanPath(detail::joinPath(root, rel, style), style);
}

}  // namespace pellix::fsx
