// The tools of the answering turn that reach the server: its facts through `game.info`,
// and the commands the AI runs for an authorised player, gated, sent and answered with
// the console output that follows them.
#include <fmt/format.h>

#include "assistant/redact.h"
#include "chatai/gate.h"
#include "chatai/room.h"
#include "chatai/texts.h"
#include "chatai/turn.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::chatai {

// The bool is true when the text reports a failure. The registry is asked for "game.info" of this
// room's instance under the turn's stop token and caller. Errors are redacted before being shown.
std::pair<std::string, bool> Service::room::gameInfo(turn& t) {
  const assistant::Redactor* red = s->redact_.get();
  if (s->reg_ == nullptr) return {"查不到服务器信息。", true};
  ops::DoResult r = s->reg_->Do(ops::Context{.stop = t.stop}, "game.info",
                                util::Dump(OrderedJson{{"inst", name}}), t.caller);
  if (!r.ok()) return {"查不到服务器信息：" + assistant::Text(red, r.err->message()), true};
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8, which is then reported like a missing registry.
    text = r.value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception&) {
    return {"查不到服务器信息。", true};
  }
  return {wrapData(assistant::Text(red, text)), false};
}

// Steps run in order: read the command, check the per-question limit, check that the player is
// still authorised, run CheckCommand, then count, capture, send and collect. Each refusal is
// logged and returned with the flag true.
std::pair<std::string, bool> Service::room::runCommand(turn& t, int& sent, const ai::ToolCall& call,
                                                       CmdRecord& rec) {
  const auto started = std::chrono::steady_clock::now();
  const Job& job = t.job;
  std::string command;
  // Parsed without exceptions: unparseable JSON, or a missing or non-string "command", leaves
  // command empty for CheckCommand to judge.
  if (Json args = Json::parse(call.Args, nullptr, false);
      args.is_object() && args.contains("command") && args["command"].is_string()) {
    command = args["command"].get<std::string>();
  }
  rec.Command = util::ToValidUTF8(util::TruncateRunes(command, kMaxCommandRecord));

  auto logIt = [&](const std::optional<Error>& err) {
    if (s->reg_ == nullptr) return;
    OrderedJson args = {{"inst", name}, {"command", rec.Command}, {"run", rec.Run}};
    s->reg_->Record(t.caller, "gameai.command", util::Dump(args), err,
                    std::chrono::steady_clock::now() - started);
  };
  auto refuse = [&](std::string reason, std::string_view tail) -> std::pair<std::string, bool> {
    rec.Reason = reason;
    logIt(Error(reason));
    return {"没有执行：" + reason + std::string(tail), true};
  };

  // Refused commands never increment sent, so only checked commands use up the limit.
  if (sent >= kMaxCommands)
    return refuse(fmt::format("一个问题最多执行 {} 条命令", kMaxCommands), "。");
  const Settings set = settings();
  if (!set.Enabled || !set.Authorized(job.player)) {
    return refuse(job.player + " 的执行权限已经被服主收回", "。");
  }
  auto run = CheckCommand(command, job.player, s->b_->Online(name), enabledTemplates(set));
  if (!run) return refuse(run.error().message(), "。请用中文把原因告诉玩家。");

  // Counted before Send, so a command whose write fails still counts.
  ++sent;
  rec.Run = *run;
  const bool slow = slowCmd(rec.Run);
  // The capture is published under mu before Send, so output arriving right after the command is
  // caught. Slow commands get their own line matcher and a longer window.
  auto watch = std::make_shared<capture>();
  watch->reply = slow ? slowReplyLine : replyLine;
  {
    std::lock_guard lock(mu);
    cap = watch;
  }
  const auto window = slow ? s->slowWait_ : s->cmdWait_;
  Status st =
      s->b_->Send(name, rec.Run, "[Tarnhold] 游戏内 AI 替 " + job.player + " 执行：/" + rec.Run);
  if (st) s->collect(t.stop, *watch, window);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu);
    lines = std::move(watch->lines);
    // Resets cap only if no later command has replaced it.
    if (cap == watch) cap.reset();
  }
  if (!st) {
    rec.Reason = assistant::Text(s->redact_.get(), "写不进服务器：" + st.error().message());
    logIt(st.error());
    return {"没有执行：" + rec.Reason, true};
  }
  logIt(std::nullopt);
  rec.OK = true;
  rec.Output = assistant::Text(s->redact_.get(), outputOf(lines));
  std::string shown = rec.Output;
  // An empty result is reported with the window rounded up to whole seconds.
  if (shown.empty()) shown = fmt::format("（{} 秒内服务器没有输出）", ceilSeconds(window));
  return {"已执行：" + rec.Run + "\n服务器的输出：\n" + wrapData(shown), false};
}

// After the first signal it waits at most kSettle for more, never past window's end. It returns as
// soon as WaitUntil reports a timeout or stop.
void Service::collect(std::stop_token stop, capture& cap, std::chrono::milliseconds window) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + window;
  auto until = end;
  while (!stop.stop_requested()) {
    if (!cap.got.WaitUntil(until, stop)) return;
    until = std::min(end, clock::now() + kSettle);
  }
}

}  // namespace th::chatai
