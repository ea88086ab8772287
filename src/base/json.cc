/*
 * Converts between text and JSON values and reads typed fields out of objects. Parser exceptions
 * are turned into an Error inside the shared parse template. Each field reader looks the key up,
 * accepts a missing or null field, checks the type and only then writes the output, so a failed
 * read leaves the caller's value alone.
 */
#include "base/json.h"

namespace pellix {
namespace {

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("invalid json: ") + e.what());
  }
}

template <class J>
std::string dump(const J& j) {
  // Indent -1 keeps the text on one line and false leaves non-ASCII characters unescaped. The
  // default error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }
std::string DumpJson(const Json& j) { return dump(j); }
std::string DumpJson(const OrderedJson& j) { return dump(j); }

namespace detail {
Error jsonTypeError(const char* key, const char* want) {
  return Error::New(std::string("json field \"") + key + "\" is not " + want);
}
}  // namespace detail

Error ReadJsonString(const Json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  // find also gives end() when o is not an object, so that reads as a missing field.
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_string()) return detail::jsonTypeError(key, "a string");
  *out = it->get_ref<const std::string&>();
  return Error();
}

Error ReadJsonBool(const Json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return detail::jsonTypeError(key, "a boolean");
  *out = it->get<bool>();
  return Error();
}

Error ReadJsonStrings(const Json& o, const char* key, std::vector<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Error();
  if (!it->is_array()) return detail::jsonTypeError(key, "a list of strings");
  // Collected aside, so ["a", 1] fails on its second element with the output still whole. Success
  // replaces the old list.
  std::vector<std::string> got;
  got.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return detail::jsonTypeError(key, "a list of strings");
    got.push_back(v.get<std::string>());
  }
  *out = std::move(got);
  return Error();
}

}  // namespace pellix
