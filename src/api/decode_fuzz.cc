// Feeds arbitrary bytes to the answer decoders: they must never crash and
// must report every failure as a value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pellix::api::TreeAnswer a = pellix::api::DecodeTreeText(text);
  (void)a;
  (void)pellix::api::DecodeItem(text);
  pellix::api::JsonDoc doc;
  doc.Parse<pellix::api::kFlexParseFlags>(text.data(), text.size());
  if (!doc.HasParseError()) {
    (void)pellix::api::decodeEnvelope(doc);
    if (doc.IsObject()) {
      (void)pellix::api::DecodeSession(doc);
      (void)pellix::api::DecodeStorageInfo(doc);
      (void)pellix::api::DecodeUploadSession(doc);
      (void)pellix::api::DecodeUploadResult(doc);
    }
  }
  (void)pellix::api::DecodeAppConfig(text);
  (void)pellix::api::parseServerTime(text);
  (void)pellix::api::parseRetryAfter(text, 1700000000);
  return 0;
}
