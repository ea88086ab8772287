// Text helpers shared by the formats the program reads and writes.
#ifndef PELLIX_BASE_TEXT_H_
#define PELLIX_BASE_TEXT_H_

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace pellix {

// printf-style formatting into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* fmt, va_list ap);

// Compact duration text: "0s", "250ms", "1.5s", "2m0s", "15m0s", "1h0m0s",
// "1.000001s", "-5s". Sub-microsecond values use "ns" / "µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// A double-quoted literal with escapes: "a\"b", "tab\there", "\x00", "\u2028"
// for non-printing runes, invalid bytes as \xNN; printable UTF-8 kept.
std::string Quote(std::string_view s);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool ValidUTF8(std::string_view s);

// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// Decodes one code point at s[i]; returns it and sets *len (1..4). An invalid
// or truncated sequence gives U+FFFD with *len = 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of r (U+FFFD for invalid code points).
void AppendRune(std::string& out, char32_t r);

// The text with its first byte upper-cased (ASCII only), as front ends show
// internal error texts.
std::string UpperFirst(std::string s);

// What a caught exception says, for logging a failure a thread would
// otherwise take down silently: what() of a std::exception, else a fixed text.
std::string ExceptionText(std::exception_ptr p);

// ASCII lower-casing.
std::string AsciiLower(std::string_view s);

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace pellix

#endif  // PELLIX_BASE_TEXT_H_
