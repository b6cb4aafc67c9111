// The error of work that could not begin because a thread it needs (its own, or its time
// limit's timer) was not to be had: "没能开始<what>：<why>".
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "util/error.h"

namespace th::inst {

inline Error WrapNotStarted(std::string_view what, const Error& why) {
  return Error::Wrap(fmt::format("没能开始{}：{}", what, why.message()), why);
}

}  // namespace th::inst
