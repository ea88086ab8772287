// Cleaning of human text that comes from the server, and redaction of
// addresses and error texts before they are logged.
#ifndef PELLIX_API_TEXT_H_
#define PELLIX_API_TEXT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::api {

// Invalid UTF-8 and invisible or control characters removed, white space
// runs folded to one blank and trimmed, at most `max` characters, then "…".
std::string cleanText(std::string_view text, size_t max);
// cleanText(text, 64) keeping only ASCII letters, digits, "-", "." and "_".
std::string CleanServerCode(std::string_view text);
// cleanText(text, 255) without "/" and "\".
std::string CleanServerName(std::string_view text);
// What an answer body may show of itself in a message.
std::string snippet(std::string_view body);
// The error's text with query strings hidden ("?…").
std::string redactErr(const Error& err);
std::string redactText(std::string_view text);
// The address without user information, query and fragment, or
// "(unparseable url)".
std::string RedactURL(std::string_view text);

}  // namespace pellix::api

#endif  // PELLIX_API_TEXT_H_
