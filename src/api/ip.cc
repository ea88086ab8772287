#include "api/ip.h"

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
      // Checked after each digit, so a long run of digits cannot overflow v.
      if (v > 255) return std::nullopt;
      i++;
    }
    // "0" passes, "01" does not.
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
std::optional<IP> parseIPv6(std::string_view s) {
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
    // The digits just read as hex are dropped and the text is parsed again from start as decimal.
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
      // Byte offset at which the run of zeros will be inserted.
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
    // Moves the bytes after "::" to the end, last first so that none is overwritten before it is
    // copied. For "1::2", j is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, and 2 to 13
    // become zero.
    for (int k = static_cast<int>(j) - 1; k >= ellipsis; k--) out[k + n] = out[k];
    for (size_t k = ellipsis; k < ellipsis + n; k++) out[k] = 0;
  } else if (ellipsis >= 0) {
    // Eight full groups leave nothing for "::" to stand for.
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) {
    IP ip{};
    ip[10] = 0xff;
    ip[11] = 0xff;
    for (int k = 0; k < 4; k++) ip[12 + k] = (*v4)[k];
    return ip;
  }
  return parseIPv6(s);
}

bool IsV4(const IP& ip) {
  for (int k = 0; k < 10; k++) {
    if (ip[k] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopbackIP(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  for (int k = 0; k < 15; k++) {
    if (ip[k] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace pellix::api
