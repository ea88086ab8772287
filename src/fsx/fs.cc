#include "fsx/fs.h"

namespace pellix::fsx {

bool IsSpecial(const FileInfo& info) { return (info.mode & kModeType & ~kModeDir) != 0; }

bool IsReparsePoint(const FileInfo& info) {
  return info.attributes.has_value() && (*info.attributes & kAttrReparsePoint) != 0;
}

}  // namespace pellix::fsx
