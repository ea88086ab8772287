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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }
std::string DumpJson(const Json& j) { return dump(j); }
std::string DumpJson(const OrderedJson& j) { return dump(j); }

}  // namespace pellix
