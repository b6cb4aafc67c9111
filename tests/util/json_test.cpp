#include "util/json.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

TEST(JSON, NestingIsBoundedBeforeParsing) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(JSONDepthWithin(deep, 64));
  EXPECT_TRUE(JSONDepthWithin(deep, 65));
  EXPECT_TRUE(JSONDepthWithin(R"(["[[[[", {"a":"\"{{"}])", 2));  // brackets in strings do not count
  auto refused = ParseJSON(deep, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "JSON 嵌套太深");
  EXPECT_FALSE(ParseOrderedJSON(deep, 64));
  auto ok = ParseOrderedJSON(R"({"b":1,"a":[2]})", 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Dump(*ok), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace th::util
