/*
 * Header lookups and body reading shared by the transports and their callers. Headers stay a plain
 * list, so names are compared without regard to ASCII case on each lookup, and SetHeader removes
 * all matches before it appends one.
 */
#include "api/transport.h"

#include "base/text.h"

namespace pellix::api {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace detail {
std::string methodWord(const std::string& method) {
  std::string out = AsciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}
}  // namespace detail

const std::string* FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

void RemoveHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

void SetHeader(Headers& h, std::string_view name, std::string value) {
  RemoveHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

Result<std::string> ReadAll(Body& body, size_t limit, bool* too_big) {
  std::string out;
  if (too_big) *too_big = false;
  char buf[64 * 1024];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // One byte beyond the limit is kept for a moment, to tell a body that just fits from one that
    // is too long. With a limit of 10, a 10-byte body passes unmarked; of 12 bytes 11 are kept,
    // then cut to 10 and flagged.
    size_t room = limit + 1 - out.size();
    out.append(buf, *n < room ? *n : room);
    if (out.size() > limit) {
      out.resize(limit);
      if (too_big) *too_big = true;
      break;
    }
  }
  return out;
}

}  // namespace pellix::api
