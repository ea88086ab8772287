// How Windows attribute words and reparse tags become the mode word, as pure
// data so every build tests it. Internal.
#ifndef PELLIX_FSX_WIN_ATTRS_H_
#define PELLIX_FSX_WIN_ATTRS_H_

#include <cstdint>

#include "fsx/fs.h"

namespace pellix::fsx::detail {

inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;  // junctions
inline constexpr uint32_t kReparseTagAfUnix = 0x80000023;
inline constexpr uint32_t kReparseTagDedup = 0x80000013;

// The mode word for an item with these attributes (and, for a reparse
// point, this tag). Symbolic links get the link bit; sockets the socket
// bit; de-duplicated files stay plain; every other reparse point, junctions
// included, is irregular and never a folder to descend into. Permission
// bits: 0444/0555 when read-only, else 0666/0777.
FileMode modeFromWinAttributes(uint32_t attributes, uint32_t reparse_tag);

// 100-nanosecond intervals since 1601-01-01 (a FILETIME) and back.
TimePoint fromFileTime(uint64_t ticks);
uint64_t toFileTime(TimePoint t);

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_WIN_ATTRS_H_
