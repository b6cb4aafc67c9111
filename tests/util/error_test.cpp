/*
 * Tests Error identity, wrapping, codes and hints, and the Result and Status types that carry an
 * Error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace th {
namespace {

// A Fixed error is matched by Is only through this value and its copies, never by its text.
const Error kFixed = Error::Fixed("格式不对");

TEST(Error, WrapKeepsIdentityCodeAndHint) {
  Error inner = Error(kFixed).WithHint("换一个");
  // Wrap gives its own message and code, 409, but Is and hint() still reach the inner error.
  Error outer = Error::Wrap("secrets.json 格式不对: eof", inner, 409);
  EXPECT_TRUE(outer.Is(kFixed));
  EXPECT_EQ(outer.code(), 409);
  EXPECT_EQ(outer.hint(), "换一个");
  EXPECT_EQ(outer.message(), "secrets.json 格式不对: eof");
}

TEST(Error, SameTextIsNotSameFixedValue) {
  Error other = Error::Fixed("格式不对");
  EXPECT_FALSE(other.Is(kFixed));
  EXPECT_FALSE(Error("格式不对").Is(kFixed));
}

TEST(Error, CodeComesFromFirstCodedCause) {
  // The outer error is given no code, so code() takes 404 from the first cause that has one. An
  // error without any code gives 0.
  Error e = Error::Wrap("outer", Error("inner", 404));
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(Error("plain").code(), 0);
}

Result<int> Half(int v) {
  // An odd value fails, and {} is filled with v in the message.
  if (v % 2) return Errorf("{} 不是偶数", v);
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 不是偶数");
  Status s = Error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Ok().ok());
}

}  // namespace
}  // namespace th
