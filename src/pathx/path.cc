#include "pathx/path.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace pellix::pathx {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Length of the longest prefix of s that is well-formed UTF-8.
size_t validPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      // DecodeRune reports an invalid byte as U+FFFD of length 1; a real
      // U+FFFD is three bytes long.
      return i;
    }
    i += len;
  }
  return i;
}

// NFC of text known to be valid UTF-8.
void appendNFCValid(std::string& out, std::string_view s) {
  if (isAscii(s)) {
    out.append(s);
    return;
  }
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || mapped == nullptr) {
    // Only an allocation failure gets here (the input is valid): keep the
    // text as it is rather than lose it.
    out.append(s);
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

void appendNFC(std::string& out, std::string_view s) {
  while (!s.empty()) {
    size_t ok = validPrefix(s);
    appendNFCValid(out, s.substr(0, ok));
    if (ok == s.size()) break;
    out.push_back(s[ok]);  // one invalid byte passes through
    s.remove_prefix(ok + 1);
  }
}

void appendFoldName(std::string& out, std::string_view name) {
  if (isAscii(name)) {
    for (char c : name) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return;
  }
  std::string nfc;
  appendNFC(nfc, name);
  std::string_view v(nfc);
  size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(v, i, &len);
    if (r == 0xFFFD && len == 1) {
      out.push_back(v[i]);  // invalid byte: kept, so distinct names stay distinct
      ++i;
      continue;
    }
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += len;
  }
}

}  // namespace

std::string NFC(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendNFC(out, s);
  return out;
}

SyncPathCheck ParseSyncPath(std::string_view text) {
  auto refuse = [](const char* why) { return SyncPathCheck{Path(), NameCheck::Refuse(why)}; };
  if (text.empty()) return refuse("no folder was named");
  if (!ValidUTF8(text)) return refuse("it is not valid UTF-8 text");
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
    bool c1 = c == 0xC2 && i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return refuse("it holds a control character");
  }
  bool drive = text.size() >= 2 && text[1] == ':' &&
               ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (text.front() == '/' || text.front() == '\\' || drive) {
    return refuse("it is a full path; give the folder's path inside the Pellix Files folder");
  }
  if (text.find('\\') != std::string_view::npos) {
    return refuse("folder names are separated by \"/\", not by \"\\\"");
  }
  Path out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view comp = text.substr(start, end - start);
    if (comp.empty()) return refuse("it has an empty folder name");
    if (comp == "." || comp == "..") return refuse("\".\" and \"..\" are not folder names");
    if (!out.empty()) out.push_back('/');
    appendNFC(out, comp);
    start = end + 1;
  }
  return SyncPathCheck{std::move(out), NameCheck::Accept()};
}

std::optional<Path> Clean(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  std::string_view v(t);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return Path();

  // Lexical cleaning of a relative slash path. With no leading "/" left, the
  // only way out of the sync folder is a ".." with nothing before it.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view comp = v.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  Path out;
  out.reserve(v.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    appendNFC(out, parts[i]);
  }
  return out;
}

Path Join(std::string_view parent, std::string_view name) {
  Path out;
  out.reserve(parent.size() + 1 + name.size());
  if (!parent.empty()) {
    out.append(parent);
    out.push_back('/');
  }
  appendNFC(out, name);
  return out;
}

Path Parent(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return Path();
  return Path(p.substr(0, i));
}

std::string Base(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return std::string(p);
  return std::string(p.substr(i + 1));
}

ParentBase Split(std::string_view p) { return {Parent(p), Base(p)}; }

StemExt SplitExt(std::string_view name) {
  size_t i = name.rfind('.');
  if (i == std::string_view::npos || i == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, i)), std::string(name.substr(i))};
}

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  appendFoldName(out, name);
  return out;
}

std::string Fold(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  if (isAscii(p)) {
    appendFoldName(out, p);  // "/" is unchanged by ASCII lower-casing
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      appendFoldName(out, p.substr(start));
      break;
    }
    appendFoldName(out, p.substr(start, end - start));
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

int Depth(std::string_view p) {
  if (p.empty()) return 0;
  int n = 1;
  for (char c : p) {
    if (c == '/') ++n;
  }
  return n;
}

Path Rebase(std::string_view p, std::string_view from, std::string_view to) {
  if (p == from) return Path(to);
  if (!from.empty()) {
    // p lies below `from` by key, but the two may be spelled differently
    // (letter case, and case mappings that change the byte length, such as
    // the Kelvin sign and "k"), so the part kept is cut after as many
    // components as `from` has, never at from's byte length.
    int skip = Depth(from);
    size_t cut = 0;
    while (skip > 0 && cut < p.size()) {
      size_t slash = p.find('/', cut);
      cut = slash == std::string_view::npos ? p.size() : slash + 1;
      --skip;
    }
    std::string_view rest = p.substr(cut);
    Path out(to);
    if (!rest.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(rest);
    }
    return out;
  }
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return Join(to, p);
}

}  // namespace pellix::pathx
