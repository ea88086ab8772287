// JSON through nlohmann-json. Use OrderedJson wherever the key order of a
// written document is fixed. Parse without exceptions crossing our code.
#ifndef PELLIX_BASE_JSON_H_
#define PELLIX_BASE_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace pellix

#endif  // PELLIX_BASE_JSON_H_
