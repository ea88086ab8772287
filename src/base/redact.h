// Removal of secrets from text before it is logged: the one redactor the
// log and the server client share.
//
// Pure and thread-safe. Hand-written scanners rather than regular
// expressions: this runs on every log line.
#ifndef PELLIX_BASE_REDACT_H_
#define PELLIX_BASE_REDACT_H_

#include <string>
#include <string_view>

namespace pellix {

// The prefix of every access token the service issues. Sign-in refuses a
// token without it; redaction masks whatever follows it.
inline constexpr std::string_view kTokenPrefix = "pfx_";

// The text that replaces a masked value (U+2026, "…").
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Masks, in this order and each left to right without overlaps:
//  1. "authorization" or "x-pellix-token" (any letter case), optional white
//     space, ":" or "=", optional white space and a value of characters
//     other than white space, "," and ";", plus one more such value after
//     white space ("Bearer <token>"): becomes the word as written + ": …".
//  2. kTokenPrefix followed by one or more of A-Z a-z 0-9 "_" "-": becomes
//     the prefix + "…".
//  3. "?" followed by one or more characters other than white space and
//     quotes (a query string): becomes "?…".
std::string Redact(std::string_view text);

}  // namespace pellix

#endif  // PELLIX_BASE_REDACT_H_
