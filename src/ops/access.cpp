// The access rule by caller source: the security boundary of every operation.
//
//   source                 R                     W        D        H
//   "ui", "api", "lan"     run                   run      run      run
//   "schedule"             run                   run      run      refused
//   "assistant", "mcp"     run                   propose  propose  refused
//   "gamechat","companion" run when InGame       refused  refused  refused
//   anything else          refused
//
// A local-only operation is refused first to every caller that is not on this computer.
#include <fmt/format.h>

#include "ops/raw_json.h"
#include "ops/registry.h"

namespace th::ops {

Access AccessFor(const ops::Op& op, const Caller& caller, th::Error* refusal) {
  auto refuse = [&](std::string msg) {
    *refusal = th::Error(std::move(msg), 403);
    return Access::kRefuse;
  };
  if (op.LocalOnly && !caller.Local) {
    if (!op.LocalMsg.empty()) return refuse(op.LocalMsg);
    return refuse(fmt::format("「{}」仅支持在本机操作", op.Title));
  }
  const std::string& src = caller.Source;
  if (Human(src)) return Access::kRun;
  if (src == kSourceSchedule) {
    if (op.Level == Level::H) return refuse(fmt::format("「{}」只能由人操作", op.Title));
    return Access::kRun;
  }
  if (src == kSourceAssistant || src == kSourceMCP) {
    if (op.Level == Level::R) return Access::kRun;
    if (op.Level == Level::W || op.Level == Level::D) return Access::kPropose;
    return refuse(fmt::format("「{}」只能由人操作，AI 不能调用", op.Title));
  }
  if (src == kSourceGameChat || src == kSourceCompanion) {
    if (op.Level == Level::R && op.InGame) return Access::kRun;
    return refuse(fmt::format("游戏内不能调用「{}」", op.Title));
  }
  return refuse(fmt::format("未知的调用来源：{}", QuoteJSON(src)));
}

}  // namespace th::ops
