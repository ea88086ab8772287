// Names the sync never handles, and the shapes of generated names: conflicted
// copies, de-duplicated names, and names shortened to the server's limit.
//
// Pure text processing; safe to call from any thread.
#ifndef PELLIX_PATHX_NAMES_H_
#define PELLIX_PATHX_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pathx/path.h"

namespace pellix::pathx {

// The longest name (in bytes) that generated names are fitted into.
inline constexpr size_t kMaxNameBytes = 250;

// True for a single name (not a path) that is never synced: system clutter
// ("Thumbs.db", ".DS_Store"), the engine's own ".pellix-*" files, office and
// editor lock and swap files, and unfinished downloads ("*.part", "*.tmp").
bool IsIgnored(std::string_view name);

// The name of a conflicted copy: "report.txt" on "LAPTOP" at "2024-05-01"
// gives "report (conflicted copy LAPTOP 2024-05-01).txt". The computer name
// is sanitized first and left out when that leaves nothing.
std::string ConflictName(std::string_view name, std::string_view computer, std::string_view date);

// The name with a counter: "a.txt", 2 -> "a (2).txt"; ".env", 3 -> ".env (3)".
std::string DedupName(std::string_view name, int64_t n);

// The stem shortened so that stem + suffix fits kMaxNameBytes, cut on a whole
// character; "file" when no valid UTF-8 prefix is left. The suffix is never
// shortened.
std::string TruncateName(std::string_view stem, std::string_view suffix);

// The computer's name made safe inside a file name: NFC, domain suffix
// dropped, control characters dropped, characters Windows refuses (and
// parentheses) turned into "-", trimmed, at most 40 bytes.
std::string SanitizeComputerName(std::string_view s);

namespace detail {

// "U+" and the upper-case hex code with no leading zeros: "U+AD", "U+FEFF".
std::string runeCode(char32_t r);
// The character between double quotes, as the Windows refusal shows it.
std::string quoteRune(char32_t r);
// The first invisible character of a valid UTF-8 name that would make it
// display as something else (soft hyphen, zero-width and bidi controls, byte
// order mark), or 0 when there is none.
char32_t hasDeceptiveRune(std::string_view name);
// Unicode White_Space: ASCII tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t r);

}  // namespace detail

}  // namespace pellix::pathx

#endif  // PELLIX_PATHX_NAMES_H_
