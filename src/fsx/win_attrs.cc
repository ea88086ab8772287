/*
 * Turns Windows attribute words into mode words and converts between FILETIME ticks and TimePoint,
 * without asking the system anything.
 */
#include "fsx/win_attrs.h"

namespace pellix::fsx::detail {

FileMode modeFromWinAttributes(uint32_t attributes, uint32_t reparse_tag) {
  bool read_only = (attributes & kAttrReadOnly) != 0;
  // Comes before the folder test, because links to folders and junctions carry the folder
  // attribute too and must not be reported as folders.
  if (attributes & kAttrReparsePoint) {
    switch (reparse_tag) {
      case kReparseTagSymlink: return kModeSymlink | 0777;
      case kReparseTagAfUnix: return kModeSocket | 0666;
      case kReparseTagDedup: break;  // an ordinary file whose data is shared
      default: return kModeIrregular | (read_only ? 0444u : 0666u);
    }
  }
  if (attributes & kAttrDirectory) return kModeDir | (read_only ? 0555u : 0777u);
  return read_only ? 0444u : 0666u;
}

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;
}  // namespace

TimePoint fromFileTime(uint64_t ticks) {
  // For example, 133444736002500000 ticks less the offset is 17000000002500000, which times 100 ns
  // is 1700000000.25 seconds after 1970.
  int64_t since_unix = static_cast<int64_t>(ticks) - kEpochDiff100ns;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(since_unix) * 100));
}

uint64_t toFileTime(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The division drops what is below 100 ns, so a round trip keeps a time only to that step.
  return static_cast<uint64_t>(ns / 100 + kEpochDiff100ns);
}

}  // namespace pellix::fsx::detail
