/*
 * Formats text and durations, writes quoted literals and walks UTF-8 one code point at a time.
 * ValidUTF8, RuneCount and Quote step through a string by the length DecodeRune reports; U+FFFD
 * with length 1 marks a bad byte, while a literal U+FFFD has length 3. AppendRune is the reverse
 * and gives Quote its printable output. The functions share no state, and the ASCII helpers leave
 * bytes from 0x80 up alone, so UTF-8 passes through them intact.
 */
#include "base/text.h"

#include <cstdio>
#include <vector>

namespace pellix {

// Tries a stack buffer first and formats again on the heap when the text does not fit. A va_list
// can be walked once, so the first pass takes a copy and leaves ap for the second. Calling va_end
// on ap stays with the caller, as in StrFormat.
std::string StrFormatV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the final NUL: 255 characters fit in the 256 bytes, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StrFormatV(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  // Filled from the right so that leading zeros survive: v = 1000001000 with prec 9 leaves frac
  // 1000, digits "000001000" and the text "1.000001".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  uint64_t u;
  if (ns < 0) {
    out = "-";
    // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude int64_t
    // cannot hold.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // 90s is 90000000000 ns: 30000000000 stay in secs_ns and mins is 1, giving "1m30s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  appendFrac(out, secs_ns, 9);
  out += "s";
  return out;
}

// The lead byte sets the number of continuation bytes, the first payload bits and the smallest
// value that length may encode. Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80,
// 0x2028. *len stays 1 until the checks have passed, so a caller can step over one bad byte and
// try again at the next.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  *len = 1;
  if (i >= s.size()) return 0xFFFD;
  unsigned char c = b(i);
  if (c < 0x80) return c;
  size_t need;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // min catches overlong forms: E0 80 AF yields 0x2F, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      // A literal U+FFFD is three bytes, so a one-byte U+FFFD is an error.
      return false;
    }
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

namespace {

// Printable in the sense of Go's strconv.IsPrint, approximated: letters,
// marks, numbers, punctuation, symbols and U+0020; not controls, not the
// line/paragraph separators, not other format or private-use characters.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    // Advance before the switch, since its continue statements go straight to the next round of
    // the loop.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int k = 12; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
    } else {
      out += "\\U";
      for (int k = 28; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
    }
  }
  out += '"';
  return out;
}

std::string UpperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string ExceptionText(std::exception_ptr p) {
  try {
    // An exception_ptr gives no direct access to its exception, so it is thrown again and caught
    // by type. p must not be null.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the caller's text and must not outlive it; an all-blank s gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first: for a longer suffix the subtraction would wrap around and substr
// would throw.
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace pellix
