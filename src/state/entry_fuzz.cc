// DecodeEntry never crashes, and what it decodes survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = pellix::state::DecodeEntry(in);
  if (!e.ok()) return 0;
  auto again = pellix::state::DecodeEntry(e->Encode());
  if (!again.ok() || !(*again == *e)) std::abort();
  return 0;
}
