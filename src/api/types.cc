/*
 * Names item types and computes remaining storage.
 */
#include "api/types.h"

namespace pellix::api {

std::string_view ToString(ItemType t) {
  return t == ItemType::kFolder ? "folder" : "file";
}

int64_t StorageInfo::Free() const {
  if (quota <= 0) return -1;
  int64_t f = quota - used;
  // Quota 10 with 11 used gives 0, not the "unknown" -1.
  return f < 0 ? 0 : f;
}

}  // namespace pellix::api
