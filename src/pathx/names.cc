/*
 * Judges single file names, not paths, and builds replacement names that fit a length limit. The
 * two acceptance checks, one for an operating system and one for the server, test their rules in
 * order and return the first refusal with its reason. IsIgnored separately decides which names
 * stay out of sync, working on the folded form. The conflict and duplicate builders split off the
 * extension, put their tag before it and shorten only the stem, so tag and extension survive
 * whole.
 */
#include "pathx/names.h"

#include <utf8proc.h>

#include <array>

#include "base/text.h"

namespace pellix::pathx {
namespace {

// Entries are lower case without a dot, the form AcceptableByServer compares against. The array
// size must match the list: a spare slot would be a null pointer, which DefaultServerRules cannot
// turn into a string.
constexpr std::array<const char*, 29> kDefaultBlockedExtensions = {
    "exe", "bat", "cmd", "com", "cpl", "dll",  "js",   "jse",   "jar", "msi",
    "pif", "scr", "sh",  "vb",  "vbe", "vbs",  "ws",   "wsf",   "wsh", "php",
    "php3", "php4", "php5", "phtml", "py", "pl", "cgi", "asp", "aspx",
};

// Folded names that are never synced.
constexpr std::array<std::string_view, 13> kIgnoredNames = {
    ".ds_store",       "thumbs.db",       "ehthumbs.db",
    "desktop.ini",     ".localized",      "icon\r",
    ".fseventsd",      ".spotlight-v100", ".temporaryitems",
    ".trashes",        ".documentrevisions-v100", "$recycle.bin",
    "system volume information",
};

// Matched against the end of a folded name, so entries are lower case. ".part" does not cover
// "a.partial", hence its own entry.
constexpr std::array<std::string_view, 4> kIgnoredSuffixes = {".tmp", ".part", ".crdownload",
                                                              ".partial"};

constexpr std::array<std::string_view, 26> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",   "com5",
    "com6", "com7", "com8", "com9", "com0", "lpt1", "lpt2", "lpt3",   "lpt4",
    "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "lpt0", "conin$", "conout$",
};

// The unsigned type matters: as signed values, bytes from 0x80 up would be negative and count as
// below 32, and all non-ASCII text would be refused.
bool isControlByte(unsigned char c) { return c < 32 || c == 127; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (isControlByte(c)) return true;
  }
  return false;
}

// Unicode simple lower-case mapping per character; invalid bytes kept.
std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    // A length of 1 tells a bad byte from a genuine U+FFFD in the text, which takes three bytes.
    // The bad byte is copied as it stands.
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += len;
  }
  return out;
}

// Last character of s (U+FFFD when its last bytes are not a whole character).
char32_t lastRune(std::string_view s) {
  // A character is at most four bytes: try each possible start.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    size_t start = s.size() - back;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t len = 0;
    char32_t r = DecodeRune(s, start, &len);
    // For "é" (C3 A9), A9 is skipped as a continuation byte and C3 decodes with length 2, equal to
    // back. A cut-off sequence decodes to a different length and gives U+FFFD.
    return len == back ? r : 0xFFFD;
  }
  // Reached for an empty string, or when the last four bytes are all continuation bytes.
  return 0xFFFD;
}

}  // namespace

namespace detail {

std::string runeCode(char32_t r) { return StrFormat("U+%X", static_cast<unsigned>(r)); }

std::string quoteRune(char32_t r) {
  std::string out = "\"";
  AppendRune(out, r);
  out.push_back('"');
  return out;
}

// Returns the first invisible or direction-changing character, or 0 if there is none. The joiners
// U+200C and U+200D are not in the set, so names that use them pass.
char32_t hasDeceptiveRune(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t r = DecodeRune(name, i, &len);
    i += len;
    if (r == 0x00AD || r == 0x200B || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF) {
      return r;
    }
  }
  return 0;
}

// U+FFFD is not a space here, so damaged bytes at the end of a name do not count as white space.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace detail

std::string_view ToString(OS os) {
  switch (os) {
    case OS::kWindows: return "Windows";
    case OS::kMacOS: return "macOS";
    case OS::kLinux: break;
  }
  return "Linux";
}

ServerRules DefaultServerRules() {
  ServerRules r;
  r.BlockedExtensions.assign(kDefaultBlockedExtensions.begin(), kDefaultBlockedExtensions.end());
  // Zero means no limit: AcceptableByServer compares sizes only when this is positive.
  r.MaxFileSize = 0;
  return r;
}

// The rules shared by every system come first, then those of the given one. Names for macOS and
// Linux return early, so everything after that block applies to Windows alone.
NameCheck ValidForOS(std::string_view name, OS os) {
  if (name.empty()) return NameCheck::Refuse("the name is empty");
  if (name == "." || name == "..") return NameCheck::Refuse("the name is reserved");
  if (name.find('/') != std::string_view::npos) return NameCheck::Refuse("the name contains \"/\"");
  if (name.find('\0') != std::string_view::npos) {
    return NameCheck::Refuse("the name contains a NUL byte");
  }
  // Tested before the next check so that it decodes whole characters only.
  if (!ValidUTF8(name)) return NameCheck::Refuse("the name is not valid text");
  if (char32_t r = detail::hasDeceptiveRune(name); r != 0) {
    return NameCheck::Refuse("the name contains an invisible character (" + detail::runeCode(r) +
                             ") that would make it display as something else");
  }
  if (os != OS::kWindows) {
    if (os == OS::kMacOS && name.find(':') != std::string_view::npos) {
      return NameCheck::Refuse("macOS does not allow \":\" in file names");
    }
    // The limit counts bytes, not characters: 128 times "é" is 256 bytes and is refused.
    if (name.size() > 255) return NameCheck::Refuse("the name is longer than 255 bytes");
    return NameCheck::Accept();
  }
  size_t bad = name.find_first_of("<>:\"\\|?*");
  if (bad != std::string_view::npos) {
    // The character found comes from an ASCII list, so its single byte is also its code point.
    return NameCheck::Refuse("Windows does not allow " + detail::quoteRune(static_cast<unsigned char>(name[bad])) +
                             " in file names");
  }
  if (hasControlByte(name)) {
    return NameCheck::Refuse("the name contains a control character, which Windows does not allow");
  }
  // back() needs a non-empty name, which the first check ensures.
  if (name.back() == '.' || name.back() == ' ') {
    return NameCheck::Refuse("Windows does not allow names ending in a dot or a space");
  }
  // Windows matches device names without regard to ASCII letter case; the
  // names themselves are ASCII.
  std::string stem = AsciiLower(SplitExt(name).stem);
  std::string whole = AsciiLower(name);
  for (std::string_view reserved : kReservedDeviceNames) {
    // Comparing the stem as well catches a device name with an extension: "NUL.txt" has the stem
    // "nul" and is refused, while "console.txt" passes.
    if (stem == reserved || whole == reserved) {
      return NameCheck::Refuse("\"" + std::string(name) + "\" is a reserved device name on Windows");
    }
  }
  if (name.size() > 255) return NameCheck::Refuse("the name is longer than 255 characters");
  return NameCheck::Accept();
}

// Extension and size are checked for files only, so a folder called "tools.exe" passes. The rules
// of operating systems are not looked at here; ValidForOS covers those.
NameCheck ServerRules::AcceptableByServer(std::string_view name, int64_t size, bool is_dir) const {
  if (name.empty()) return NameCheck::Refuse("the name is empty");
  // This is tighter than the 255 in ValidForOS: a name of 252 bytes can pass there and still be
  // refused here.
  if (name.size() > 250) {
    return NameCheck::Refuse("the name is longer than 250 bytes, which the server does not accept");
  }
  size_t first_len = 0;
  char32_t first = DecodeRune(name, 0, &first_len);
  if (detail::isUnicodeSpace(first) || detail::isUnicodeSpace(lastRune(name))) {
    return NameCheck::Refuse("the name starts or ends with a space, which the server does not accept");
  }
  if (hasControlByte(name)) {
    return NameCheck::Refuse("the name contains a control character, which the server does not accept");
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return NameCheck::Refuse("the name contains a slash, which the server does not accept");
  }
  if (!is_dir) {
    std::string ext = SplitExt(name).ext;
    // An extension that is empty or just "." has nothing to compare. Otherwise ".PDF" becomes
    // "pdf"; only this side is lowered, so an entry in BlockedExtensions with capitals or a dot
    // would never match.
    if (ext.size() > 1) {
      std::string bare = unicodeLower(std::string_view(ext).substr(1));
      for (const std::string& blocked : BlockedExtensions) {
        if (bare == blocked) return NameCheck::Refuse("the server does not accept ." + bare + " files");
      }
    }
    // A file of exactly the maximum size is accepted.
    if (MaxFileSize > 0 && size > MaxFileSize) {
      return NameCheck::Refuse("the file is larger than the server's maximum file size");
    }
  }
  return NameCheck::Accept();
}

bool IsIgnored(std::string_view name) {
  // Folding lets one lower-case entry match any letter case, and every comparison below relies on
  // it.
  std::string k = FoldName(name);
  std::string_view v(k);
  if (v.empty() || v == "." || v == "..") return true;
  for (std::string_view n : kIgnoredNames) {
    if (v == n) return true;
  }
  if (HasPrefix(v, ".pellix-")) return true;
  if (HasPrefix(v, "~$")) return true;
  if (HasPrefix(v, "._")) return true;
  if (HasPrefix(v, ".~lock.") && HasSuffix(v, "#")) return true;
  // The length test requires something between the leading dot and the suffix: ".a.swp" has six
  // bytes and matches, ".swp" does not.
  if (HasPrefix(v, ".") && v.size() > 5 &&
      (HasSuffix(v, ".swp") || HasSuffix(v, ".swo") || HasSuffix(v, ".swn"))) {
    return true;
  }
  for (std::string_view suffix : kIgnoredSuffixes) {
    if (HasSuffix(v, suffix)) return true;
  }
  return false;
}

// Returns the shortened stem alone; the caller appends the suffix. The suffix is passed in only to
// work out how many bytes remain for the stem.
std::string TruncateName(std::string_view stem, std::string_view suffix) {
  size_t budget = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 1;
  if (budget < 1) budget = 1;
  // A stem that fits is returned unchanged, without a check that it is valid UTF-8.
  if (stem.size() <= budget) return std::string(stem);
  // The cut may split a character, so bytes are dropped until the rest is valid. With a budget of
  // 5, "aaaaé" (six bytes) is first cut inside "é" and ends as "aaaa".
  std::string_view cut = stem.substr(0, budget);
  while (!cut.empty() && !ValidUTF8(cut)) cut.remove_suffix(1);
  // Nothing valid was left, for example when the first character is longer than the budget; a
  // fixed stem keeps the name from starting with the suffix.
  if (cut.empty()) return "file";
  return std::string(cut);
}

// "report.txt" with computer "laptop.local" and date "today" becomes "report (conflicted copy
// laptop today).txt". Each part brings its own leading space, so an empty computer name leaves no
// double space. The date is inserted unchanged.
std::string ConflictName(std::string_view name, std::string_view computer, std::string_view date) {
  StemExt se = SplitExt(name);
  std::string host = SanitizeComputerName(computer);
  std::string tag = " (conflicted copy";
  if (!host.empty()) {
    tag += " ";
    tag += host;
  }
  tag += " ";
  tag += date;
  tag += ")";
  std::string suffix = tag + se.ext;
  return TruncateName(se.stem, suffix) + suffix;
}

// "a.txt" with n = 2 becomes "a (2).txt". Whether that name is free is not checked here.
std::string DedupName(std::string_view name, int64_t n) {
  StemExt se = SplitExt(name);
  std::string suffix = StrFormat(" (%lld)", static_cast<long long>(n)) + se.ext;
  return TruncateName(se.stem, suffix) + suffix;
}

std::string SanitizeComputerName(std::string_view s) {
  std::string nfc = NFC(s);
  std::string_view v(nfc);
  size_t dot = v.find('.');
  // Keeps only the first label of a host name. A leading dot is not a cut point, since cutting
  // there would leave nothing.
  if (dot != std::string_view::npos && dot > 0) v = v.substr(0, dot);

  std::string out;
  out.reserve(v.size());
  // Parentheses are included because ConflictName puts the result inside a pair of its own.
  static constexpr std::string_view kDashed = "<>:\"/\\|?*()";
  size_t i = 0;
  while (i < v.size()) {
    size_t len = 0;
    char32_t r = DecodeRune(v, i, &len);  // an invalid byte comes out as U+FFFD
    i += len;
    if (r < 32 || r == 127) continue;
    // The range test must come before the cast: U+013A narrowed to a char would look like ":" and
    // be replaced.
    if (r < 0x80 && kDashed.find(static_cast<char>(r)) != std::string_view::npos) {
      out.push_back('-');
      continue;
    }
    AppendRune(out, r);
  }

  // Trim Unicode white space at both ends.
  size_t begin = 0;
  while (begin < out.size()) {
    size_t len = 0;
    char32_t r = DecodeRune(out, begin, &len);
    if (!detail::isUnicodeSpace(r)) break;
    begin += len;
  }
  size_t end = out.size();
  // Stopping at begin keeps an all-space name from running past the front; it comes out empty.
  while (end > begin) {
    char32_t r = lastRune(std::string_view(out).substr(begin, end - begin));
    if (!detail::isUnicodeSpace(r)) break;
    // Encoding the character again gives its length in bytes, such as 3 for U+3000, so end moves
    // back by a whole character.
    std::string tmp;
    AppendRune(tmp, r);
    end -= tmp.size();
  }
  out = out.substr(begin, end - begin);

  if (out.size() > 40) {
    // With 39 ASCII bytes followed by "é", byte 40 is the second half of "é", so the cut moves
    // back to 39 and drops it whole.
    size_t cut = 40;
    // Back up to the start of a character (out is valid UTF-8 here).
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace pellix::pathx
