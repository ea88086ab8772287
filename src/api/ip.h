// IP address literals, as 16 bytes (IPv4 in its IPv4-mapped IPv6 form).
#ifndef PELLIX_API_IP_H_
#define PELLIX_API_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellix::api {

using IP = std::array<uint8_t, 16>;

// Dotted-decimal IPv4 (four parts, no leading zeros) or IPv6 text; no
// brackets, no zone.
std::optional<IP> ParseIP(std::string_view s);
bool IsV4(const IP& ip);
// 127.0.0.0/8 or ::1.
bool IsLoopbackIP(const IP& ip);

}  // namespace pellix::api

#endif  // PELLIX_API_IP_H_
