#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pellix {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    // Streaming in uneven pieces gives the same digest.
    Sha256 h;
    for (size_t i = 0; i < c.in.size(); i += 7777) h.Update(std::string_view(c.in).substr(i, 7777));
    EXPECT_EQ(HexEncode(h.Final()), c.hex);
    // Final() resets, so the object can be reused.
    h.Update(c.in);
    EXPECT_EQ(HexEncode(h.Final()), c.hex);
  }
}

TEST(Crypto, Base64URL) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Base64URL(c.in), c.out);
    auto back = DecodeBase64URL(c.out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_FALSE(DecodeBase64URL("Zm9v+").ok());
  EXPECT_FALSE(DecodeBase64URL("Z").ok());
}

TEST(Crypto, HexAndCompare) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = RandomString(32), b = RandomString(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").ok());
  auto bad = ParseJson("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("invalid json: ", 0), 0u);
  OrderedJson j;
  j["z"] = 1;
  j["a"] = "\xff";
  EXPECT_EQ(DumpJson(j), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace pellix
