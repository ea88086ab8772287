/*
 * Pins the byte form of Entry and the way decoding fails. Fixed vectors compare Encode with exact
 * hex, round trips feed its output back through DecodeEntry, and a table of bad inputs stops the
 * decoder at successive fields and checks which error comes out. The full() record is shared by
 * several tests, so changing one of its values also changes the long vector.
 */
#include "state/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"

namespace pellix::state {
namespace {

std::string hex(const std::string& bytes) { return HexEncode(bytes); }
std::string unhex(const std::string& h) { return HexDecode(h).value(); }

// Uses the edges of the number encoding: INT64_MIN and UINT64_MAX both become ten-byte varints
// (nine ff bytes, then 01), and -1 becomes the single byte 01. The two umlauts take two bytes each
// in UTF-8, so the path's length byte is 25 (0x19), not 23.
Entry full() {
  Entry e;
  e.path = "Docs/Ünïcode/report.txt";
  e.is_dir = false;
  e.remote_id = "f_123";
  e.remote_parent_id = "d_9";
  e.remote_name = "report.txt";
  e.remote_size = 300;
  e.remote_mtime_ms = 1'700'000'000'123;
  e.remote_sha = std::string(64, 'a');
  e.local_size = -1;
  e.local_mtime_unix_nano = INT64_MIN;
  e.local_ident.volume = UINT64_MAX;
  e.local_ident.index = 5;
  e.synced_sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  return e;
}

// The byte form is shared by every build: these vectors pin it.
TEST(EntryTest, EncodesFixedBytes) {
  struct Case {
    const char* name;
    Entry entry;
    const char* want;
  };
  Entry path_only;
  path_only.path = "a";
  Entry dir = path_only;
  dir.is_dir = true;
  Entry sizes = path_only;
  sizes.remote_size = -1;
  sizes.local_size = 300;
  Entry hashes = path_only;
  hashes.remote_sha = std::string(64, 'F');
  hashes.synced_sha = std::string(63, 'f');  // one digit short: stored as empty
  // How to read the shortest vector: version 01, flags 00, path length 01 and 0x61 for "a", then
  // one zero byte for each of the other eleven fields. In "sizes" the 300 shows up as d804, the
  // varint of its zig-zag value 600.
  Case cases[] = {
      {"path only", path_only, "010001610000000000000000000000"},
      {"folder", dir, "010101610000000000000000000000"},
      {"sizes", sizes, "01000161000000010000d80400000000"},
      {"hashes", hashes,
       "010001610000000000"
       "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "0000000000"},
      {"full", full(),
       "010019446f63732fc39c6ec3af636f64652f7265706f72742e74787405665f313233"
       "03645f390a7265706f72742e747874d804"
       "f6a1abfef962"
       "01aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "01ffffffffffffffffff01ffffffffffffffffff0105"
       "010123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.entry.Encode()), c.want);
  }
  // Two header bytes, two for the path and eleven zero bytes.
  EXPECT_EQ(path_only.Encode().size(), 15u);
}

TEST(EntryTest, RoundTrips) {
  Entry e = full();
  auto got = DecodeEntry(e.Encode());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, e);

  Entry upper;
  upper.path = "x";
  upper.remote_sha = std::string(32, 'A') + std::string(32, '9');
  // The right length but with a last digit that is not hexadecimal, so the whole hash is dropped,
  // not just that digit.
  upper.synced_sha = std::string(63, 'a') + "g";
  got = DecodeEntry(upper.Encode());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->remote_sha, std::string(32, 'a') + std::string(32, '9'));
  EXPECT_EQ(got->synced_sha, "");

  Entry c = e.Clone();
  // Changing the clone must not reach the record it came from.
  c.remote_name = "other";
  EXPECT_EQ(e.remote_name, "report.txt");
}

TEST(EntryTest, IgnoresTrailingBytes) {
  std::string bytes = full().Encode() + std::string("\x01\x02\xff", 3);
  auto got = DecodeEntry(bytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, full());
}

TEST(EntryTest, RejectsBadInput) {
  struct Case {
    const char* name;
    std::string bytes;
    const Sentinel* want;
  };
  // Nine bytes with the continuation bit set, so the byte a case appends is the tenth. There 01
  // would still fit in 64 bits, while 02 and 7f do not.
  const std::string ten_ff(9, '\xff');
  Case cases[] = {
      {"empty", "", &kErrEntryTooShort},
      {"one byte", unhex("01"), &kErrEntryTooShort},
      {"version 2", unhex("0200"), &kErrEntryFormat},
      {"version 0", unhex("0000616161"), &kErrEntryFormat},
      {"no path length", unhex("0100"), &kErrTruncatedString},
      {"path cut short", unhex("0100056162"
                               "63"),
       &kErrTruncatedString},
      // Eleven length bytes overflow 64 bits.
      {"path length overflows", unhex("0100") + std::string(10, '\x80') + "\x01",
       &kErrTruncatedString},
      // A tenth byte above 1 overflows.
      {"tenth byte too big", unhex("0100") + ten_ff + "\x02", &kErrTruncatedString},
      {"remote name missing", unhex("0100016100"
                                    "00"),
       &kErrTruncatedString},
      {"size missing", unhex("010001610000" "00"), &kErrTruncatedInteger},
      {"size runs off the end", unhex("01000161000000" "80"), &kErrTruncatedInteger},
      {"hash missing", unhex("01000161000000" "0000"), &kErrTruncatedHash},
      {"hash cut short", unhex("01000161000000" "0000" "01") + std::string(31, 'x'),
       &kErrTruncatedHash},
      {"mtime missing", unhex("01000161000000" "000000" "00"), &kErrTruncatedInteger},
      {"volume missing", unhex("01000161000000" "000000" "0000"), &kErrTruncatedUnsigned},
      {"volume overflows", unhex("01000161000000" "000000" "0000") + ten_ff + "\x7f",
       &kErrTruncatedUnsigned},
      {"index missing", unhex("01000161000000" "000000" "0000" "00"), &kErrTruncatedUnsigned},
      {"synced hash missing", unhex("01000161000000" "000000" "0000" "0000"),
       &kErrTruncatedHash},
      {"empty path", unhex("010000000000000000000000000000"), &kErrEntryNoPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeEntry(c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
    // The text must match exactly too: decoding adds no prefix or detail to the sentinel's
    // message.
    EXPECT_EQ(got.error().Text(), c.want->text);
  }
}

TEST(EntryTest, FolderBitIsTheLowestBit) {
  // The flags byte fe has every bit set but the lowest, so it must not read as a folder; 03 below
  // has the lowest bit and one more, and must.
  std::string bytes = unhex("01fe0161000000000000000000000000");
  auto got = DecodeEntry(bytes);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->is_dir);
  bytes[1] = '\x03';
  EXPECT_TRUE(DecodeEntry(bytes)->is_dir);
}

}  // namespace
}  // namespace pellix::state
