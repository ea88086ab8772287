/*
 * Splits, joins and cleans path text by POSIX or Windows rules, without asking the system.
 * volumeNameLength finds the drive or share prefix, and parentDir, baseName, cleanPath and
 * isFullPath use it to tell that prefix from the components after it. parentDir passes its
 * remainder through cleanPath, while baseName and joinPath leave dots unresolved. The functions
 * share no state; the caller passes the style.
 */
#include "fsx/native_path.h"

#include <vector>

namespace pellix::fsx::detail {

bool isSeparator(char c, PathStyle style) {
  // On POSIX a backslash is an ordinary character in a name.
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

size_t volumeNameLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // Past the end it answers false, so short input needs no length checks of its own here.
  auto sep = [&](size_t i) { return i < p.size() && isSeparator(p[i], style); };
  if (!(sep(0) && sep(1))) return 0;
  // \\?\ and \\.\ device paths: the volume runs through "C:" or, for
  // \\?\UNC\server\share, through the share.
  size_t start = 2;
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && sep(3)) {
    std::string_view rest = p.substr(4);
    // Four bytes of "\\?\" plus two of "C:".
    if (rest.size() >= 2 && rest[1] == ':') return 6;
    if (rest.size() >= 3 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        (rest.size() == 3 || isSeparator(rest[3], style))) {
      // The server name starts after the eight bytes of "\\?\UNC\". A bare "\\?\UNC" is shorter
      // than that and gives 0 below.
      start = 8;
    } else {
      // \\?\Volume{...}: the first component is the volume.
      size_t i = 4;
      while (i < p.size() && !sep(i)) ++i;
      return i;
    }
  }
  // \\server\share
  size_t i = start;
  if (i >= p.size() || sep(i)) return 0;
  while (i < p.size() && !sep(i)) ++i;
  // A server without a share, such as "\\srv", is no volume.
  if (i >= p.size()) return 0;
  ++i;
  if (i >= p.size() || sep(i)) return 0;
  while (i < p.size() && !sep(i)) ++i;
  // For "\\srv\share\x" this is 2 + 3 + 1 + 5 = 11; the separator after the share is not counted.
  return i;
}

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // "C:" gets no separator: "C:b" lies in the drive's current folder, while "C:\b" would lie in
  // its root.
  if (!isSeparator(out.back(), style) &&
      !(style == PathStyle::kWindows && out.size() == 2 && out[1] == ':')) {
    out += style == PathStyle::kWindows ? '\\' : '/';
  }
  // Leading separators of name are dropped, so a rooted name still lands under dir. With an empty
  // dir, name was returned untouched above.
  size_t i = 0;
  while (i < name.size() && isSeparator(name[i], style)) ++i;
  out.append(name.substr(i));
  return out;
}

std::string parentDir(std::string_view path, PathStyle style) {
  size_t vol = volumeNameLength(path, style);
  // Trailing separators do not make a component ("/a/b/" lies in "/a").
  size_t end = path.size();
  while (end > vol + 1 && isSeparator(path[end - 1], style)) --end;
  // For "/a/b/" end is now 4; i moves back to 3, and "/a/" cleans to "/a".
  size_t i = end;
  while (i > vol && !isSeparator(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(vol, i - vol), style);
  // Nothing follows a share or device volume here, so the volume is its own parent; without this,
  // "\\srv\share" would gain a trailing dot.
  if (dir == "." && vol > 2) return std::string(path.substr(0, vol));
  return std::string(path.substr(0, vol)) + dir;
}

std::string baseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1], style)) --end;
  std::string_view p = path.substr(0, end);
  if (p.empty()) return std::string(1, style == PathStyle::kWindows ? '\\' : '/');
  // "C:\" has already lost its backslash, so removing the volume leaves nothing and the result
  // below is a separator.
  p = p.substr(volumeNameLength(p, style));
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1], style)) --i;
  p = p.substr(i);
  if (p.empty()) return std::string(1, style == PathStyle::kWindows ? '\\' : '/');
  return std::string(p);
}

std::string cleanPath(std::string_view path, PathStyle style) {
  char sep = style == PathStyle::kWindows ? '\\' : '/';
  size_t vol = volumeNameLength(path, style);
  std::string volume(path.substr(0, vol));
  if (style == PathStyle::kWindows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(vol);
  // Decides what a leading ".." does: dropped at a root, kept in a relative path.
  bool rooted = !rest.empty() && isSeparator(rest[0], style);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i], style)) ++i;
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j], style)) ++j;
    if (j > i) {
      std::string_view c = rest.substr(i, j - i);
      if (c == ".") {
      } else if (c == "..") {
        // Only a real name can be cancelled. "a\..\..\b" drops "a", keeps the second ".." and
        // gives "..\b"; "C:\..\a" gives "C:\a".
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!rooted) {
          parts.push_back(c);
        }
      } else {
        parts.push_back(c);
      }
    }
    i = j;
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  // A bare UNC volume keeps no trailing separator; "C:" alone becomes "C:.".
  if (out == volume && vol == 2) out += '.';
  return out;
}

bool isFullPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  size_t vol = volumeNameLength(path, style);
  if (vol == 0) return false;
  // A network share or device path names its volume in full; a drive
  // letter needs the separator after it.
  if (isSeparator(path[0], style)) return true;
  // "C:" ends at its volume and "C:a" has no separator there, so both still depend on the drive's
  // current folder.
  return vol < path.size() && isSeparator(path[vol], style);
}

std::string fullPathExample(PathStyle style) {
  return style == PathStyle::kWindows ? "C:\\Users\\you\\Pellix Files" : "/home/you/Pellix Files";
}

}  // namespace pellix::fsx::detail
