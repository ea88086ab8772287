// Entry: one record of the base, the state on which the local folder and the
// server last agreed for one path, and its compact byte form.
//
// The byte form (version 1) is what the state database stores; it is fixed
// byte for byte so that a database written by one build reads back exactly
// in another. Entries are plain values: copy them freely between threads.
#ifndef PELLIX_STATE_ENTRY_H_
#define PELLIX_STATE_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::state {

// Decoding failures; every one stops decoding and returns no entry.
inline constexpr Sentinel kErrEntryTooShort{"state: entry too short"};
inline constexpr Sentinel kErrEntryFormat{"state: unknown entry format"};
inline constexpr Sentinel kErrTruncatedString{"state: truncated string"};
inline constexpr Sentinel kErrTruncatedInteger{"state: truncated integer"};
inline constexpr Sentinel kErrTruncatedUnsigned{"state: truncated unsigned integer"};
inline constexpr Sentinel kErrTruncatedHash{"state: truncated hash"};
inline constexpr Sentinel kErrEntryNoPath{"state: entry has no path"};

// The format version byte that Encode writes and DecodeEntry accepts.
inline constexpr uint8_t kEntryFormatVersion = 1;

struct Entry {
  // The item's path below the sync folder as last synced (not folded); never
  // empty in a stored entry. The base keys the entry by the folded path.
  pathx::Path path;
  bool is_dir = false;
  std::string remote_id;
  std::string remote_parent_id;
  std::string remote_name;
  int64_t remote_size = 0;
  int64_t remote_mtime_ms = 0;
  // SHA-256 as 64 hexadecimal digits, or empty. Anything else is stored as
  // empty; upper-case digits come back lower-case.
  std::string remote_sha;
  int64_t local_size = 0;
  int64_t local_mtime_unix_nano = 0;
  fsx::FileID local_ident;
  std::string synced_sha;

  // A separate copy of every field (an Entry owns all its data, so this is a
  // plain copy; it exists so call sites say they want an independent record).
  Entry Clone() const { return *this; }

  // The version-1 byte form. Cannot fail.
  std::string Encode() const;

  bool operator==(const Entry& o) const;
};

// Reads the version-1 byte form. Bytes after the last field are ignored.
Result<Entry> DecodeEntry(std::string_view bytes);
// The same into an existing record (every field is written; on failure the
// record holds part of the input and must be discarded). For bulk readers
// that decode in place.
Error DecodeEntryInto(std::string_view bytes, Entry* out);

}  // namespace pellix::state

#endif  // PELLIX_STATE_ENTRY_H_
