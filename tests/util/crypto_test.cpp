/*
 * Tests the crypto and encoding helpers against known values. It covers MD5, SHA-1 and SHA-256,
 * strict Base64 both ways, hex, random hex, and wiping a secret. It also covers the JSON helpers
 * for indenting, HTML escaping, parsing and BOM stripping.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace th::util {
namespace {

TEST(Crypto, DigestsOfKnownText) {
  EXPECT_EQ(HashHex(Digest::kMD5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashHex(Digest::kSHA1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64StrictRoundTrip) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  // Strict decoding refuses text whose groups are incomplete, whose padding is followed by data,
  // or that holds a space.
  EXPECT_FALSE(Base64Decode("abc").ok());
  EXPECT_FALSE(Base64Decode("ab=c").ok());
  EXPECT_FALSE(Base64Decode("a b=").ok());
}

TEST(Crypto, Base64OfKnownText) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // The last row puts both symbol characters of the standard alphabet, '+' and '/', through
  // encoding and decoding.
  const Case cases[] = {
      {.plain = "", .encoded = ""},
      {.plain = "f", .encoded = "Zg=="},
      {.plain = "fo", .encoded = "Zm8="},
      {.plain = "foo", .encoded = "Zm9v"},
      {.plain = "foob", .encoded = "Zm9vYg=="},
      {.plain = "fooba", .encoded = "Zm9vYmE="},
      {.plain = "foobar", .encoded = "Zm9vYmFy"},
      {.plain = "\xfb\xff\xbf", .encoded = "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Crypto, Base64RefusesPaddingOutOfPlace) {
  // Refused: padding alone or more than two '=', data after '=', '=' at the start, padding before
  // a further group, '-' from the URL alphabet, and a newline.
  for (const char* text : {"====", "Z===", "Zg=a", "=g==", "Zm9v=g==", "Zm9-", "Zm9\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64Decode(text).ok());
  }
}

TEST(Crypto, WipeClearsTheSecret) {
  std::string secret = "hunter2";
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(Crypto, RandomHexHasLengthAndVaries) {
  std::string a = RandomHex(16), b = RandomHex(16);
  // 16 random bytes give 32 lowercase hex digits, and two draws differ.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*HexDecode(HexEncode("\x01\xab")), "\x01\xab");
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(Json, IndentedOutputAndHTMLEscapes) {
  OrderedJson j;
  j["b"] = "<a&b>";
  j["a"] = 1;
  EXPECT_EQ(DumpIndented(j), "{\n  \"b\": \"<a&b>\",\n  \"a\": 1\n}");
  EXPECT_EQ(EscapeHTML(Dump(j)), "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}");
  EXPECT_FALSE(ParseJSON("{").ok());
  // StripBOM drops the leading UTF-8 byte order mark.
  EXPECT_EQ(StripBOM("\xEF\xBB\xBF{}"), "{}");
}

}  // namespace
}  // namespace th::util
