#include "base/clean_text.h"

#include "base/text.h"

namespace pellix {
namespace {

// Characters that change how text looks or reads without being seen:
// controls, soft hyphens, zero-width and direction marks, non-characters,
// and lone surrogates.
bool unsafe(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0xfeff || r == 0xfffe || r == 0xffff ||
         (r >= 0xd800 && r <= 0xdfff);
}

}  // namespace

std::string cleanText(std::string_view text, size_t max) {
  std::string out;
  if (text.empty()) return out;
  size_t written = 0;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    bool invalid = r == 0xFFFD && len == 1;
    i += len;
    if (invalid) continue;
    if (r == '\t' || r == '\n' || r == '\r' || r == ' ') {
      if (written > 0) pending = true;
      continue;
    }
    if (unsafe(r)) continue;
    if (pending) {
      out += ' ';
      written++;
      pending = false;
    }
    if (written >= max) {
      out += "\u2026";
      return out;
    }
    AppendRune(out, r);
    written++;
  }
  return out;
}

}  // namespace pellix
