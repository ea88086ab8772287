// Cleaning of human text that comes from the server (cleanText itself is
// base/clean_text.h), and redaction of addresses and error texts before
// they are logged.
#ifndef PELLIX_API_TEXT_H_
#define PELLIX_API_TEXT_H_

#include <string>
#include <string_view>

#include "base/clean_text.h"
#include "base/error.h"

namespace pellix::api {

// cleanText(text, 64) keeping only ASCII letters, digits, "-", "." and "_".
std::string CleanServerCode(std::string_view text);
// cleanText(text, 255) without "/" and "\".
std::string CleanServerName(std::string_view text);
// What an answer body may show of itself in a message.
std::string snippet(std::string_view body);
// The error's text redacted for the log (base/redact.h: query strings,
// tokens and authorization values hidden).
std::string redactErr(const Error& err);
// The address without user information, query and fragment, or
// "(unparseable url)".
std::string RedactURL(std::string_view text);

}  // namespace pellix::api

#endif  // PELLIX_API_TEXT_H_
