/*
 * Turns an Entry into its version-1 bytes and back. Encode appends the fields through the put
 * helpers in one fixed order, and DecodeEntryInto takes them off the front of the input with a
 * Reader in that same order. No field names or tags are stored, so the two sequences must change
 * together. Integers are varints, texts carry their length in front and hashes a marker byte. The
 * first failed read ends decoding with the error for its kind of field.
 */
#include "state/entry.h"

#include <cstddef>

namespace pellix::state {
namespace {

constexpr size_t kMaxVarintLen = 10;

// Seven bits go in each byte, lowest first, and the top bit is set on every byte but the last. For
// 600 (0x258) the first byte is 0x58 | 0x80 = 0xd8 and the second is 600 >> 7 = 4. Zero still
// takes one byte.
void putUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putVarint(std::string& out, int64_t v) {
  // Zig-zag, so that small negative numbers stay short.
  uint64_t u = static_cast<uint64_t>(v) << 1;
  // The low bit now holds the sign: -1 shifts to 0xff...fe and flips to 1, while 300 stays 600.
  // INT64_MIN shifts to 0 and flips to all ones, which takes the full ten bytes.
  if (v < 0) u = ~u;
  putUvarint(out, u);
}

void putText(std::string& out, std::string_view s) {
  putUvarint(out, s.size());
  out.append(s);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putHash(std::string& out, std::string_view hex) {
  if (hex.size() == 64) {
    // Packed into a local buffer first, so a bad digit found late leaves nothing of the hash in
    // out, just the marker 0.
    char raw[32];
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; i++) {
      int hi = hexValue(hex[2 * i]);
      int lo = hexValue(hex[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      raw[i] = static_cast<char>((hi << 4) | lo);
    }
    if (ok) {
      out.push_back(1);
      out.append(raw, sizeof raw);
      return;
    }
  }
  out.push_back(0);
}

// Reads the input front to back; every read reports whether it succeeded.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Unsigned varint; false when the input ends inside it or it overflows 64
  // bits (more than 10 bytes, or a tenth byte above 1).
  bool Uvarint(uint64_t* v) {
    uint64_t x = 0;
    unsigned shift = 0;
    for (size_t i = 0; i < in_.size(); i++) {
      if (i == kMaxVarintLen) return false;
      uint8_t b = static_cast<uint8_t>(in_[i]);
      if (b < 0x80) {
        // Nine bytes carry 63 bits, so the tenth lands at shift 63 with room for a single bit.
        if (i == kMaxVarintLen - 1 && b > 1) return false;
        *v = x | static_cast<uint64_t>(b) << shift;
        in_.remove_prefix(i + 1);
        return true;
      }
      x |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    }
    return false;
  }

  bool Varint(int64_t* v) {
    uint64_t u;
    if (!Uvarint(&u)) return false;
    // Undoes putVarint: 600 gives 300, and 1 gives 0, which flips to -1.
    int64_t x = static_cast<int64_t>(u >> 1);
    if (u & 1) x = ~x;
    *v = x;
    return true;
  }

  bool Text(std::string* s) {
    uint64_t n;
    // The length is compared as 64 bits, before the narrowing casts and before anything is
    // allocated, so a huge claimed length just fails.
    if (!Uvarint(&n) || n > in_.size()) return false;
    s->assign(in_.data(), static_cast<size_t>(n));
    in_.remove_prefix(static_cast<size_t>(n));
    return true;
  }

  bool Hash(std::string* s) {
    if (in_.empty()) return false;
    if (in_[0] == 0) {
      in_.remove_prefix(1);
      s->clear();
      return true;
    }
    // The marker and 32 raw bytes; the loop below starts at 1 to step over the marker.
    if (in_.size() < 33) return false;
    static constexpr char kDigits[] = "0123456789abcdef";
    s->resize(64);
    char* p = s->data();
    for (size_t i = 1; i <= 32; i++) {
      uint8_t b = static_cast<uint8_t>(in_[i]);
      *p++ = kDigits[b >> 4];
      *p++ = kDigits[b & 15];
    }
    in_.remove_prefix(33);
    return true;
  }

 private:
  std::string_view in_;
};

}  // namespace

bool Entry::operator==(const Entry& o) const {
  // A field added to Entry must be added here too, or the round-trip checks will not notice when
  // it gets lost.
  return path == o.path && is_dir == o.is_dir && remote_id == o.remote_id &&
         remote_parent_id == o.remote_parent_id && remote_name == o.remote_name &&
         remote_size == o.remote_size && remote_mtime_ms == o.remote_mtime_ms &&
         remote_sha == o.remote_sha && local_size == o.local_size &&
         local_mtime_unix_nano == o.local_mtime_unix_nano &&
         local_ident.volume == o.local_ident.volume && local_ident.index == o.local_ident.index &&
         synced_sha == o.synced_sha;
}

std::string Entry::Encode() const {
  std::string out;
  out.reserve(128);
  out.push_back(static_cast<char>(kEntryFormatVersion));
  out.push_back(is_dir ? 1 : 0);
  putText(out, path);
  putText(out, remote_id);
  putText(out, remote_parent_id);
  putText(out, remote_name);
  putVarint(out, remote_size);
  putVarint(out, remote_mtime_ms);
  putHash(out, remote_sha);
  putVarint(out, local_size);
  putVarint(out, local_mtime_unix_nano);
  putUvarint(out, local_ident.volume);
  putUvarint(out, local_ident.index);
  putHash(out, synced_sha);
  return out;
}

Error DecodeEntryInto(std::string_view bytes, Entry* out) {
  if (bytes.size() < 2) return Error::From(kErrEntryTooShort);
  if (static_cast<uint8_t>(bytes[0]) != kEntryFormatVersion) return Error::From(kErrEntryFormat);
  Entry& e = *out;
  e.is_dir = (static_cast<uint8_t>(bytes[1]) & 1) != 0;
  Reader r(bytes.substr(2));
  if (!r.Text(&e.path) || !r.Text(&e.remote_id) || !r.Text(&e.remote_parent_id) ||
      !r.Text(&e.remote_name)) {
    return Error::From(kErrTruncatedString);
  }
  if (!r.Varint(&e.remote_size) || !r.Varint(&e.remote_mtime_ms)) {
    return Error::From(kErrTruncatedInteger);
  }
  if (!r.Hash(&e.remote_sha)) return Error::From(kErrTruncatedHash);
  if (!r.Varint(&e.local_size) || !r.Varint(&e.local_mtime_unix_nano)) {
    return Error::From(kErrTruncatedInteger);
  }
  if (!r.Uvarint(&e.local_ident.volume) || !r.Uvarint(&e.local_ident.index)) {
    return Error::From(kErrTruncatedUnsigned);
  }
  if (!r.Hash(&e.synced_sha)) return Error::From(kErrTruncatedHash);
  // Checked after all reads, so a record that is also cut short reports the truncation instead.
  if (e.path.empty()) return Error::From(kErrEntryNoPath);
  return Error();
}

Result<Entry> DecodeEntry(std::string_view bytes) {
  Entry e;
  PELLIX_RETURN_IF_ERROR(DecodeEntryInto(bytes, &e));
  return e;
}

}  // namespace pellix::state
