// JSON through nlohmann-json. Use OrderedJson wherever the key order of a
// written document is fixed. Parse without exceptions crossing our code.
#ifndef PELLIX_BASE_JSON_H_
#define PELLIX_BASE_JSON_H_

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace pellix {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; a syntax error becomes "invalid json: <parser message>".
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown.
std::string DumpJson(const Json& j);
std::string DumpJson(const OrderedJson& j);

// Field readers for the fields of a JSON object. A missing key or a null
// leaves *out as it is; a value of another type fails with
// "json field \"<key>\" is not <a string, ...>", and so does an integer
// that the target type cannot hold (never wrapped or cut: 2^64-1 is not a
// valid int64_t, 2^31 not a valid int).
Error ReadJsonString(const Json& o, const char* key, std::string* out);
Error ReadJsonBool(const Json& o, const char* key, bool* out);
Error ReadJsonStrings(const Json& o, const char* key, std::vector<std::string>* out);
template <class I>
Error ReadJsonInt(const Json& o, const char* key, I* out);

namespace detail {
Error jsonTypeError(const char* key, const char* want);
}  // namespace detail

template <class I>
Error ReadJsonInt(const Json& o, const char* key, I* out) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return detail::jsonTypeError(key, "an integer");
  if (it->is_number_unsigned()) {
    uint64_t v = it->template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return detail::jsonTypeError(key, "an integer in range");
    }
    *out = static_cast<I>(v);
    return Error();
  }
  int64_t v = it->template get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
    return detail::jsonTypeError(key, "an integer in range");
  }
  *out = static_cast<I>(v);
  return Error();
}

}  // namespace pellix

#endif  // PELLIX_BASE_JSON_H_
