#include "base/redact.h"

#include <utility>

namespace pellix {
namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A character of a header value: anything but white space, "," and ";".
bool isValueChar(unsigned char c) { return !isSpace(c) && c != ',' && c != ';'; }

bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isQueryChar(unsigned char c) { return !isSpace(c) && c != '"' && c != '\''; }

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Length of `word` (lower-case ASCII) matched case-insensitively at s[i], or
// 0. Case-insensitive matching also folds U+212A KELVIN SIGN to "k", as
// Unicode case folding does, so that spelling cannot slip a header past.
size_t matchWord(std::string_view s, size_t i, std::string_view word) {
  size_t j = i;
  for (char w : word) {
    if (j >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (lower(c) == static_cast<unsigned char>(w)) {
      ++j;
      continue;
    }
    if (w == 'k' && s.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
      continue;
    }
    return 0;
  }
  return j - i;
}

// Rule 1. Returns the end of the match starting at i (word length `wlen`),
// or 0 when the word is not followed by a separator and a value.
size_t headerMatchEnd(std::string_view s, size_t i, size_t wlen) {
  const size_t n = s.size();
  size_t j = i + wlen;
  while (j < n && isSpace(s[j])) ++j;
  if (j >= n || (s[j] != ':' && s[j] != '=')) return 0;
  ++j;
  while (j < n && isSpace(s[j])) ++j;
  if (j >= n || !isValueChar(s[j])) return 0;
  while (j < n && isValueChar(s[j])) ++j;
  size_t end = j;
  // One more value after white space ("Bearer" and the token).
  while (j < n && isSpace(s[j])) ++j;
  if (j > end && j < n && isValueChar(s[j])) {
    while (j < n && isValueChar(s[j])) ++j;
    end = j;
  }
  return end;
}

// Rewrites s in place; untouched when nothing matches.
void redactHeaders(std::string& s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = lower(static_cast<unsigned char>(s[i]));
    size_t wlen = 0;
    if (c == 'a') {
      wlen = matchWord(s, i, "authorization");
    } else if (c == 'x') {
      wlen = matchWord(s, i, "x-pellix-token");
    }
    size_t end = wlen ? headerMatchEnd(s, i, wlen) : 0;
    if (end == 0) {
      ++i;
      continue;
    }
    out.append(std::string_view(s).substr(copied, i - copied));
    out.append(std::string_view(s).substr(i, wlen));
    out.append(": ");
    out.append(kEllipsis);
    copied = i = end;
  }
  if (copied == 0) return;
  out.append(std::string_view(s).substr(copied));
  s = std::move(out);
}

// Rewrites s in place; untouched when nothing matches.
void redactTokens(std::string& s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = s.find(kTokenPrefix, i)) != std::string_view::npos) {
    size_t j = i + kTokenPrefix.size();
    while (j < s.size() && isTokenChar(s[j])) ++j;
    if (j == i + kTokenPrefix.size()) {
      ++i;
      continue;
    }
    out.append(std::string_view(s).substr(copied, i - copied));
    out.append(kTokenPrefix);
    out.append(kEllipsis);
    copied = i = j;
  }
  if (copied == 0) return;
  out.append(std::string_view(s).substr(copied));
  s = std::move(out);
}

// Rewrites s in place; untouched when nothing matches.
void redactQueries(std::string& s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = s.find('?', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < s.size() && isQueryChar(s[j])) ++j;
    if (j == i + 1) {
      ++i;
      continue;
    }
    out.append(std::string_view(s).substr(copied, i - copied));
    out.append("?");
    out.append(kEllipsis);
    copied = i = j;
  }
  if (copied == 0) return;
  out.append(std::string_view(s).substr(copied));
  s = std::move(out);
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  redactHeaders(s);
  redactTokens(s);
  redactQueries(s);
  return s;
}

}  // namespace pellix
