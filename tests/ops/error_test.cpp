/*
 * Checks that CodeOf takes the code of the outermost coded error and that a plain error gives 400.
 * It also checks that Wrap and Wrapf keep the wrapped error's identity and hint, and that Wrap of
 * Ok stays ok.
 */
#include "ops/error.h"

#include <gtest/gtest.h>

namespace th::ops {
namespace {

TEST(CodedError, CodeOfWalksFromOutsideIn) {
  Error forbidden = Errorf(403, "「{}」只能由人操作", "开服");
  EXPECT_EQ(forbidden.message(), "「开服」只能由人操作");
  Error outer = Error::Wrap("外层: " + forbidden.message(), forbidden);
  EXPECT_EQ(CodeOf(outer), 403);
  EXPECT_EQ(CodeOf(Error("plain")), 400);
  Error fixed = Error::Fixed("不存在");
  Error wrapped = Wrap(404, Error(fixed).WithHint("换一个"));
  EXPECT_EQ(wrapped.message(), "不存在");
  EXPECT_EQ(CodeOf(wrapped), 404);
  EXPECT_TRUE(wrapped.Is(fixed));
  EXPECT_EQ(wrapped.hint(), "换一个");
  EXPECT_TRUE(Wrap(404, Ok()).ok());
  Error w = Wrapf(500, fixed, "读不了: {}", fixed.message());
  EXPECT_EQ(w.message(), "读不了: 不存在");
  EXPECT_TRUE(w.Is(fixed));
}

}  // namespace
}  // namespace th::ops
