// The tray icons built into the program; the table is generated from the
// files in icons/ at build time (embed_icons.cmake).
#ifndef PELLIX_TRAY_ICONS_DATA_H_
#define PELLIX_TRAY_ICONS_DATA_H_

#include <cstddef>

namespace pellix::tray::detail {

struct embeddedData {
  const char* name;  // "icons/tray-idle.ico"
  const unsigned char* data;
  size_t size;
};

extern const embeddedData kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace pellix::tray::detail

#endif  // PELLIX_TRAY_ICONS_DATA_H_
