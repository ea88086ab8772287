#include "api/address.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"

namespace pellix::api {
namespace {

// Dotted-decimal IPv4 with exactly four parts and no leading zeros, the only
// form an address literal may take.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return std::nullopt;
      i++;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text form, with "::" and an optional trailing dotted IPv4 part.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;
  size_t j = 0;  // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (j < 16) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && hexDigit(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + hexDigit(s[i]);
      i++;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address ends the text.
      if (ellipsis < 0 && j != 12) return std::nullopt;
      if (j + 4 > 16) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; k++) out[j++] = (*v4)[k];
      i = s.size();
      break;
    }
    if (i < s.size() && hexDigit(s[i]) >= 0) return std::nullopt;  // 5+ digits
    out[j++] = static_cast<uint8_t>(v >> 8);
    out[j++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(j);
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (j < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t n = 16 - j;
    for (int k = static_cast<int>(j) - 1; k >= ellipsis; k--) out[k + n] = out[k];
    for (size_t k = ellipsis; k < ellipsis + n; k++) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  std::string lower = AsciiLower(h);
  if (lower == "localhost" || HasSuffix(lower, ".localhost")) return true;
  if (auto v4 = parseIPv4(lower)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6(lower)) {
    const auto& b = *v6;
    bool zero10 = true;
    for (int k = 0; k < 10; k++) zero10 = zero10 && b[k] == 0;
    if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
    for (int k = 0; k < 15; k++) {
      if (b[k] != 0) return false;
    }
    return b[15] == 1;
  }
  return false;
}

Error checkBaseURL(const URL& u) {
  if (u.scheme == "https") return Error();
  if (u.scheme == "http") {
    if (isLoopbackHost(u.Hostname())) return Error();
    return Error::New(
        "api: the server address must start with https:// (plain http is only "
        "allowed for a server on this computer)");
  }
  return Error::New("api: the server address must start with https://");
}

Error CheckServerURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    return Error::New("that is not a usable server address: " + std::string(text));
  }
  Error e = checkBaseURL(*u);
  if (e.ok()) return e;
  std::string msg = e.Text();
  if (HasPrefix(msg, "api: ")) msg = msg.substr(5);
  return Error::New(msg);
}

}  // namespace pellix::api
