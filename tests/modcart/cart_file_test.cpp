// The cart file's text form and its reader.
#include "modcart/cart_file.h"

#include <gtest/gtest.h>

namespace th::modcart {
namespace {

// Builds a point in time from seconds since the epoch plus optional milliseconds.
util::SysTime At(int64_t seconds, int64_t millis = 0) {
  return util::SysTime(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

// Owners are written sorted by key, so the empty owner comes before "survival". Fields with no
// value, such as P1's icon and license, are left out. 250 ms prints as ".25", and whole seconds
// print no fraction. The inst field is not written.
TEST(CartFile, WritesSortedOwnersWithTwoSpacesAndNoFinalLineFeed) {
  CartMap carts = {
      {"survival",
       {{.ProjectID = "P1",
         .Slug = "one",
         .Title = "One",
         .Kind = "mod",
         .AddedAt = At(1718000000, 250)}}},
      {"",
       {{.ProjectID = "P2",
         .Slug = "two",
         .Title = "Two",
         .Icon = "https://i/2.png",
         .Kind = "plugin",
         .License = "MIT",
         .AddedAt = At(1718000001)}}},
  };
  LocalMap locals = {{"Alpha",
                      {{.SHA1 = std::string(40, 'a'),
                        .FileName = "a.jar",
                        .Size = 12,
                        .Title = "A",
                        .Loader = "unknown",
                        .AddedAt = At(0),
                        .inst = "never stored"}}}};
  EXPECT_EQ(encodeCartFile(carts, locals), R"({
  "version": 1,
  "carts": {
    "": [
      {
        "projectId": "P2",
        "slug": "two",
        "title": "Two",
        "icon": "https://i/2.png",
        "kind": "plugin",
        "license": "MIT",
        "addedAt": "2024-06-10T06:13:21Z"
      }
    ],
    "survival": [
      {
        "projectId": "P1",
        "slug": "one",
        "title": "One",
        "kind": "mod",
        "addedAt": "2024-06-10T06:13:20.25Z"
      }
    ]
  },
  "locals": {
    "Alpha": [
      {
        "sha1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "fileName": "a.jar",
        "size": 12,
        "title": "A",
        "loader": "unknown",
        "addedAt": "1970-01-01T00:00:00Z"
      }
    ]
  }
})");
}

// With no local files, the locals key is left out entirely. The text has no trailing line feed.
TEST(CartFile, LeavesOutLocalsWhenNoOwnerHasFiles) {
  EXPECT_EQ(encodeCartFile({}, {}), "{\n  \"version\": 1,\n  \"carts\": {}\n}");
}

// Encoding and then decoding gives back equal maps, including a non-ASCII title and the empty
// owner name.
TEST(CartFile, ReadsWhatItWrote) {
  CartMap carts = {{"s1",
                    {{.ProjectID = "P1",
                      .Slug = "one",
                      .Title = "一",
                      .Kind = "mod",
                      .AddedAt = At(1718000000, 123)}}}};
  LocalMap locals = {{"",
                      {{.SHA1 = std::string(40, 'b'),
                        .FileName = "B.jar",
                        .Size = 9,
                        .Title = "B",
                        .ModID = "b",
                        .Version = "2",
                        .Loader = "fabric",
                        .AddedAt = At(5)}}}};
  auto got = decodeCartFile(encodeCartFile(carts, locals));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->carts, carts);
  EXPECT_EQ(got->locals, locals);
}

// An unknown version number and unknown keys are accepted. Empty and null owner lists are dropped.
// The +08:00 time is converted to the same instant as At(1704067200).
TEST(CartFile, ReadsOffsetsUnknownKeysAndDropsEmptyOwners) {
  auto got = decodeCartFile(R"({"version": 7, "extra": true,
    "carts": {"a": [], "b": null, "c": [{"projectId": "P", "addedAt": "2024-01-01T08:00:00+08:00",
                                         "Slug": "ignored"}]}})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->carts.size(), 1u);
  const Item& item = got->carts.at("c").at(0);
  EXPECT_EQ(item.AddedAt, At(1704067200));
  EXPECT_EQ(item.Slug, "");  // keys match exactly
  EXPECT_TRUE(got->locals.empty());
}

// Each case is refused. These include a missing or null carts, wrong container types, wrong field
// types, an unreadable time, a top-level array and empty text.
TEST(CartFile, RefusesFilesItCannotTrust) {
  const char* cases[] = {
      R"({"version": 1})",
      R"({"version": 1, "carts": null})",
      R"({"version": 1, "carts": {"a": [{"projectId": "P"}]})",  // cut short
      R"({"carts": []})",
      R"({"carts": {"a": {}}})",
      R"({"carts": {"a": [{"projectId": 5}]}})",
      R"({"carts": {"a": [{"addedAt": "yesterday"}]}})",
      R"({"carts": {}, "locals": {"a": [{"size": "big"}]}})",
      R"({"carts": {}, "locals": []})",
      R"([])",
      "",
  };
  // 64 nested arrays inside a member the reader otherwise ignores.
  const std::string deep =
      R"({"carts": {}, "x": )" + std::string(64, '[') + std::string(64, ']') + "}";
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeCartFile(text));
  }
  // Nesting past the readers' bound is refused before parsing, even in an unknown member.
  auto deep_file = decodeCartFile(deep);
  ASSERT_FALSE(deep_file);
  EXPECT_EQ(deep_file.error().message(), "JSON 嵌套太深");
}

}  // namespace
}  // namespace th::modcart
