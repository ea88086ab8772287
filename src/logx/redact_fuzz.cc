// Fuzzes Redact: no crash, no secret left behind, and the same result as
// the three rules written as regular expressions (the oracle is slow, so it
// only sees short inputs).
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "logx/redact.h"

namespace {

using pellix::logx::kEllipsis;
using pellix::logx::kTokenPrefix;
using pellix::logx::Redact;

void check(bool cond) {
  if (!cond) std::abort();
}

bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string oracle(const std::string& s) {
  static const std::regex header("(authorization|x-pellix-token)\\s*[:=]\\s*[^\\s,;]+(?:\\s+[^\\s,;]+)?",
                                 std::regex::ECMAScript | std::regex::icase);
  static const std::regex token("pfx_[A-Za-z0-9_-]+");
  static const std::regex query("\\?[^\\s\"']+");
  std::string r = std::regex_replace(s, header, "$1: \xE2\x80\xA6");
  r = std::regex_replace(r, token, "pfx_\xE2\x80\xA6");
  return std::regex_replace(r, query, "?\xE2\x80\xA6");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = Redact(in);

  // No token survives.
  for (size_t i = out.find(kTokenPrefix); i != std::string::npos; i = out.find(kTokenPrefix, i + 1)) {
    size_t j = i + kTokenPrefix.size();
    check(j >= out.size() || !isTokenChar(out[j]));
  }
  // Every "?" ends the text, meets a space or quote, or is the mask.
  for (size_t i = out.find('?'); i != std::string::npos; i = out.find('?', i + 1)) {
    std::string_view rest = std::string_view(out).substr(i + 1);
    if (rest.empty() || isSpace(rest[0]) || rest[0] == '"' || rest[0] == '\'') continue;
    check(rest.substr(0, kEllipsis.size()) == kEllipsis);
    rest.remove_prefix(kEllipsis.size());
    check(rest.empty() || isSpace(rest[0]) || rest[0] == '"' || rest[0] == '\'');
  }

  // std::regex recurses per character and knows no Kelvin sign.
  if (size <= 256 && in.find("\xE2\x84\xAA") == std::string::npos) check(out == oracle(in));
  return 0;
}
