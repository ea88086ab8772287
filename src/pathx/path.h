// Sync paths and their keys, and the naming rules of the local system and of
// the server.
//
// A Path names an item below the sync folder: components joined by "/", no
// leading or trailing "/", no empty, "." or ".." component, every component
// in Unicode NFC. The empty Path is the sync folder itself. Paths compare as
// bytes; two Paths that differ only in letter case or normalization name the
// same item and share one path key (Fold), which keys every engine map and is
// never shown to the user.
//
// Everything here is pure text processing and safe to call from any thread.
// NFC and the lower-case mapping come from utf8proc on every build, so a key
// is the same whichever system computed it.
#ifndef PELLIX_PATHX_PATH_H_
#define PELLIX_PATHX_PATH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::pathx {

using Path = std::string;

// --- Path form and keys ---------------------------------------------------

// Turns text typed by a user or sent by a front end into a Path: backslashes
// become "/", outer slashes go, "." and ".." are resolved lexically and every
// component is put in NFC. nullopt when the text leaves the sync folder
// ("..", "../x", "a/../../b"); "", "/", "." and "a/.." give the empty Path.
std::optional<Path> Clean(std::string_view s);

// Unicode Normalization Form C. Bytes that are not valid UTF-8 pass through
// unchanged; the valid runs around them are normalized.
std::string NFC(std::string_view s);

// parent + "/" + NFC(name); NFC(name) alone when parent is empty.
Path Join(std::string_view parent, std::string_view name);

// Everything before the last "/"; empty when there is none.
Path Parent(std::string_view p);
// Everything after the last "/"; the whole Path when there is none.
std::string Base(std::string_view p);

struct ParentBase {
  Path parent;
  std::string base;
};
// Parent and Base together.
ParentBase Split(std::string_view p);

struct StemExt {
  std::string stem;
  std::string ext;  // from the last ".", dot included; may be empty
};
// "report.final.txt" -> ("report.final", ".txt"); ".bashrc" -> (".bashrc",
// ""); "archive." -> ("archive", "."). A name whose only "." is its first
// byte has no extension.
StemExt SplitExt(std::string_view name);

// The key of one component: NFC, then the Unicode simple lower-case mapping
// per character (no locale rules, no full folding: "ß" stays, "Σ" -> "σ").
std::string FoldName(std::string_view name);
// The path key: FoldName of each component, joined by "/". "" for "".
std::string Fold(std::string_view p);

// 0 for the empty Path, else the number of "/" plus one.
int Depth(std::string_view p);

// p moved from below `from` to below `to`. The caller guarantees that p
// equals `from` or lies below it (`from` empty: below the sync folder).
Path Rebase(std::string_view p, std::string_view from, std::string_view to);

// --- Naming rules -----------------------------------------------------------

// Outcome of a name check: ok, or a lower-case reason phrase without a final
// full stop. Callers add their own prefix and full stop for users ("Not
// uploaded: " + reason + ".").
struct NameCheck {
  bool ok = true;
  std::string reason;

  static NameCheck Accept() { return {}; }
  static NameCheck Refuse(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

// Judges text that must already name an item inside the sync folder, as a
// command to leave a folder out of sync or take it back in sends it. Unlike
// Clean nothing is repaired, because a repair changes the meaning: "/etc"
// and "C:\Windows" name places outside the sync folder, not "etc" and
// "C:/Windows" inside it. Refused: the empty text, a leading "/" or "\",
// a drive letter ("C:"), any backslash, an empty, "." or ".." component
// (so also a trailing "/"), text that is not valid UTF-8 and control
// characters (C0, DEL, C1). On success `path` is the text with every
// component in NFC; otherwise `check` holds the reason and `path` is empty.
struct SyncPathCheck {
  Path path;
  NameCheck check;
};
SyncPathCheck ParseSyncPath(std::string_view text);

// The local system's naming rules. Values outside the enumeration print
// "Linux" and are judged by the Linux rules.
enum class OS : int {
  kLinux = 0,
  kWindows = 1,
  kMacOS = 2,
};
// "Linux", "Windows", "macOS".
std::string_view ToString(OS os);

// Whether the local system can hold this name (a single component).
NameCheck ValidForOS(std::string_view name, OS os);

// What the server accepts for upload.
struct ServerRules {
  // File extensions without the dot, lower case ("exe", "php3").
  std::vector<std::string> BlockedExtensions;
  // Byte limit for a file; zero or less means no limit.
  int64_t MaxFileSize = 0;

  // Whether the server accepts this name (a single component) and, for a
  // file, this size. Folders are never refused for extension or size. UTF-8
  // validity is not judged here.
  NameCheck AcceptableByServer(std::string_view name, int64_t size, bool is_dir) const;
};

// The rules the engine starts with until the server sends its own: the
// default blocked extensions and no size limit.
ServerRules DefaultServerRules();

}  // namespace pellix::pathx

#endif  // PELLIX_PATHX_PATH_H_
