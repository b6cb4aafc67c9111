/*
 * Tests the JSON helpers against the nlohmann library they wrap. A depth check runs before
 * parsing. Compact and strict dumps are compared with the library's own output over a large set of
 * edge strings, and raw JSON leaves are written out as given.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace th::util {
namespace {

TEST(JSON, NestingIsBoundedBeforeParsing) {
  // 65 nested arrays: a limit of 64 refuses them and a limit of 65 accepts them, so the limit is
  // the deepest level allowed.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(JSONDepthWithin(deep, 64));
  EXPECT_TRUE(JSONDepthWithin(deep, 65));
  // Brackets inside strings are not counted, even after an escaped quote, so the depth here is 2.
  EXPECT_TRUE(JSONDepthWithin(R"(["[[[[", {"a":"\"{{"}])", 2));  // brackets in strings do not count
  auto refused = ParseJSON(deep, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "JSON 嵌套太深");
  EXPECT_FALSE(ParseOrderedJSON(deep, 64));
  // ParseOrderedJSON keeps key order, so b still comes before a when dumped.
  auto ok = ParseOrderedJSON(R"({"b":1,"a":[2]})", 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Dump(*ok), R"({"b":1,"a":[2]})");
}

// Strings on every edge of what a JSON string must escape or mend: control characters,
// quotes, backslashes, DEL, UTF-8 whole, cut, overlong and surrogate, in short and long
// strings.
std::vector<std::string> EdgeStrings() {
  std::vector<std::string> out = {"",
                                  "plain",
                                  "中文 MOTD",
                                  "\x7f",
                                  "tab\there",
                                  "q\"uote",
                                  "back\\slash",
                                  "\x01\x1f",
                                  std::string("nul\0in", 6),
                                  "\xC3",
                                  "\xE4\xB8",
                                  "\xC0\x80",
                                  "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xFF",
                                  "😀",
                                  "/bg/a b.png"};
  // Every byte value appears alone and after sixteen ASCII characters, so each one is seen in a
  // short string and after a longer prefix.
  for (int b = 0; b < 256; ++b) {
    out.push_back(std::string(1, static_cast<char>(b)));
    out.push_back("0123456789abcdef" + std::string(1, static_cast<char>(b)) + "xyz");
  }
  // A fixed seed makes the random strings the same on every run.
  std::mt19937 random(61);
  for (int i = 0; i < 2000; ++i) {
    std::string s(random() % 40, ' ');
    for (char& c : s) {
      const uint32_t r = random();
      // Mostly printable ASCII, some bytes from anywhere, some Chinese.
      c = r % 8 == 0 ? static_cast<char>(r >> 8) : static_cast<char>(' ' + (r >> 8) % 95);
    }
    // Every third random string ends in Chinese text, so whole multi-byte UTF-8 follows the random
    // bytes.
    if (i % 3 == 0) s += "服务器";
    out.push_back(std::move(s));
  }
  return out;
}

template <typename J>
J Document(const std::vector<std::string>& strings) {
  J doc = J::object();
  J list = J::array();
  for (const std::string& s : strings) list.push_back(s);
  doc["strings"] = list;
  J keys = J::object();
  // Every seventh string is also an object key, so keys go through the same escaping. A repeated
  // key keeps the last index.
  for (size_t i = 0; i < strings.size(); i += 7) keys[strings[i]] = static_cast<int64_t>(i);
  doc["keys"] = keys;
  // Integers at the int64 and uint64 limits and doubles that are tiny, huge or whole, so number
  // formatting is compared as well.
  doc["numbers"] = {0,
                    -1,
                    1,
                    std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<uint64_t>::max(),
                    0.5,
                    -2.25e-300,
                    1e300,
                    3.0};
  doc["leaves"] = {true, false, nullptr, J::array(), J::object(), J::array({J::object()})};
  return doc;
}

TEST(JSON, CompactDumpWritesWhatTheLibraryWrites) {
  const std::vector<std::string> strings = EdgeStrings();
  const OrderedJson ordered = Document<OrderedJson>(strings);
  // Dump must equal the library's compact dump with invalid UTF-8 replaced, for both object types.
  EXPECT_EQ(Dump(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  const Json plain = Document<Json>(strings);
  EXPECT_EQ(Dump(plain), plain.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    const OrderedJson one(s);
    // ASSERT stops at the first string that differs, and the trace names it.
    ASSERT_EQ(Dump(one), one.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    // The strict form refuses exactly the strings the library refuses.
    std::optional<std::string> library;
    try {
      library = one.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
    }
    // DumpStrict must fail exactly where the library's strict handler throws, and otherwise give
    // the same text.
    Result<std::string> strict = DumpStrict(one);
    ASSERT_EQ(strict.ok(), library.has_value());
    if (library) {
      EXPECT_EQ(*strict, *library);
    }
  }
}

TEST(JSON, CompactDumpWritesRawLeavesAsTheyAre) {
  OrderedJson doc = {{"a", RawJSON(R"({"x":[1,"\u00e9"]})")}, {"b", {RawJSON("2"), "c"}}};
  EXPECT_EQ(Dump(doc), R"({"a":{"x":[1,"\u00e9"]},"b":[2,"c"]})");
  Result<std::string> strict = DumpStrict(doc);
  ASSERT_TRUE(strict);
  EXPECT_EQ(*strict, Dump(doc));
  // With an indent of 1 the document is laid out line by line, but a raw object stays on one line
  // as given. Raw "2" stands like any other array element.
  EXPECT_EQ(Dump(doc, 1), "{\n \"a\": {\"x\":[1,\"\\u00e9\"]},\n \"b\": [\n  2,\n  \"c\"\n ]\n}");
}

}  // namespace
}  // namespace th::util
