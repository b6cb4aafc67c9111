// The answering turn of one accepted question: the conversation with the AI provider in a
// small tool loop, the answer in the game, the history entry, the token counts and the
// operation-log record.
#include <fmt/format.h>

#include "ai/client.h"
#include "ai/service.h"
#include "assistant/redact.h"
#include "chatai/room.h"
#include "chatai/turn.h"
#include "ops/registry.h"
#include "util/clock.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// Sums every count across the passes of one question; Estimated stays set once any pass reported
// estimated usage, so the turn's total counts as an estimate if any part was.
ai::Usage& operator+=(ai::Usage& a, const ai::Usage& b) {
  a.Input += b.Input;
  a.Output += b.Output;
  a.CacheRead += b.CacheRead;
  a.CacheWrite += b.CacheWrite;
  a.Reasoning += b.Reasoning;
  a.Estimated = a.Estimated || b.Estimated;
  return a;
}

}  // namespace

void Service::room::answer(const Job& job) {
  const auto started = std::chrono::steady_clock::now();
  // The deadline is tied to the service's stop token, so both service shutdown and the
  // per-question timeout stop the conversation through t.stop.
  util::Deadline question(s->stop_.get_token(), s->timeout_);
  const ops::Caller caller{.Source = "gamechat", .Actor = job.player, .Local = false};
  const Settings set = settings();
  // With the feature switched off, the question leaves no trace: no answer, no history entry and
  // no log record.
  if (!set.Enabled) return;

  Record entry{.t = job.t,
               .player = job.player,
               .kind = "ask",
               .opts = job.ask.Opts,
               .question = job.ask.Question,
               .isPrivate = job.ask.Private,
               .exec = job.exec,
               .companion = job.companion};
  ai::Usage usage;
  std::map<std::string, double> cost;
  turn t{.stop = question.token(), .job = job, .caller = caller};
  Result<std::string> reply = Error();
  // When the deadline cannot start, no conversation is tried; failText is set here because
  // converse's fail lambda never ran.
  if (const Status& s = question.started(); s) {
    reply = converse(t, usage, cost, entry.commands, entry.actions, set);
  } else {
    reply = Error::Wrap("没能开始回答：" + s.error().message(), s.error());
    t.failText = failText(reply.error());
  }
  // Usage is stored only when some tokens were counted; the cost map is stored even when empty.
  if (usage.Total() > 0) entry.usage = usage;
  entry.cost = cost;

  const std::string speaker = job.companion.empty() ? "AI" : job.companion;
  std::optional<Error> err;
  // A failure shows the player t.failText in gray and always privately, while the history keeps
  // the redacted error message.
  if (!reply) {
    err = reply.error();
    entry.kind = "failed";
    entry.err = assistant::Text(s->redact_.get(), reply.error().message());
    entry.reply = sayAs(speaker, job.player, true, t.failText, "gray").first;
    entry.isPrivate = true;
  } else {
    auto [shown, cut] = sayAs(speaker, job.player, job.ask.Private, *reply, "white");
    // When sayAs had to cut the answer, the history keeps the full reply and marks it as cut.
    entry.reply = cut ? *reply : shown;
    entry.cut = cut;
  }
  // Kind and counts are copied first because entry is moved into record() and must not be read
  // afterwards.
  const std::string kind = entry.kind;
  const size_t commands = entry.commands.size(), actions = entry.actions.size();
  record(std::move(entry));

  if (s->reg_ == nullptr) return;
  OrderedJson opts = OrderedJson::array();
  for (const auto& o : job.ask.Opts) opts.push_back("/" + o);
  OrderedJson args = {{"inst", name},
                      {"chars", util::RuneCount(job.ask.Question)},
                      {"opts", std::move(opts)},
                      {"exec", job.exec},
                      {"result", kind},
                      {"usage", usage.Total()},
                      {"commands", commands}};
  // Companion fields are added only when a companion was asked or companion actions ran.
  if (!job.companion.empty() || actions > 0) {
    args["companion"] = job.companion;
    args["actions"] = actions;
  }
  s->reg_->Record(caller, "gameai.ask", util::Dump(args), err,
                  std::chrono::steady_clock::now() - started);
}

// Each pass asks the provider once, adds its usage and cost, and then returns text or runs the
// requested tools and sends their results back for the next pass; the loop ends by the pass limit
// at the latest.
Result<std::string> Service::room::converse(turn& t, ai::Usage& usage,
                                            std::map<std::string, double>& cost,
                                            std::vector<CmdRecord>& cmds,
                                            std::vector<ActionRecord>& acts, const Settings& set) {
  const Job& job = t.job;
  // Every failing return goes through here so answer() can show the player a matching text;
  // summary returns are not failures.
  auto fail = [&](const Error& e) -> Error {
    t.failText = failText(e);
    return e;
  };
  std::vector<ai::Tool> tools{gameInfoTool()};
  if (job.exec) tools.push_back(runCommandTool(enabledTemplates(set)));
  const LiveSet live = s->companionsLive(name);
  const bool companionTools = live.Live && job.exec;
  if (companionTools) {
    for (ai::Tool& tool : companionToolList(live.Ops)) tools.push_back(std::move(tool));
  }

  auto client = s->ai_->Client(true);
  if (!client) return fail(client.error());
  auto conv = (*client)->NewConversation(systemPrompt(job.exec, live.Live), tools);
  if (!conv) return fail(conv.error());
  const std::string question = assistant::Text(s->redact_.get(), job.ask.Question);
  if (Status st = conv->AddUser(userMessage(job, question, live)); !st) return fail(st.error());

  const ai::Feature feat = job.feat.empty() ? "gamechat" : job.feat;
  int runCalls = 0;
  int sent = 0;
  int acted = 0;
  for (int pass = 0;; ++pass) {
    if (Status st = s->ai_->Begin(feat); !st) return fail(st.error());
    ai::Outcome out = (*client)->Chat(t.stop, *conv, nullptr);
    // Cost is recorded per pass even when the pass failed, summed per currency.
    if (auto c = s->ai_->Record(feat, out.result ? &*out.result : nullptr); c && c->Amount > 0) {
      cost[c->Currency] += c->Amount;
    }
    if (out.result) {
      usage += out.result->Usage;
      addTokens(out.result->Usage.Total());
    }
    std::optional<Error> err = out.err;
    // A refusal, or a result the conversation rejects as empty, is treated as an error.
    if (!err && out.result->Stop == "refusal") err = errRefusal;
    if (!err && !conv->AddResult(*out.result)) err = errEmptyReply;
    if (err) {
      // The question's token stopped while the service still runs means the per-question deadline
      // ran out, so the message names the timeout.
      if (t.stop.stop_requested() && !s->stop_.stop_requested()) {
        err = Error::Wrap(
            fmt::format("回复超时（{}）：{}", util::DurationText(s->timeout_), err->message()), *err);
      }
      // An empty final reply after commands or actions ran still gives the player a summary
      // instead of a failure.
      if (err->Is(errEmptyReply) && (!cmds.empty() || !acts.empty())) return summary(cmds, acts);
      return fail(*err);
    }
    const ai::Result& r = *out.result;
    const std::string text(util::TrimSpace(r.Text));
    if (r.ToolCalls.empty()) {
      if (!text.empty()) return text;
      if (!cmds.empty() || !acts.empty()) return summary(cmds, acts);
      return fail(errEmptyReply);
    }
    // Passes count from 0, so this is the last allowed request: its tool calls are never run; text
    // wins, then a summary, then errTooManyRequests.
    if (pass == kMaxRequests - 1) {
      if (!text.empty()) return text;
      if (!cmds.empty() || !acts.empty()) return summary(cmds, acts);
      return fail(errTooManyRequests);
    }
    std::vector<ai::ToolResult> results;
    for (const ai::ToolCall& call : r.ToolCalls) {
      auto [content, isError] = [&]() -> std::pair<std::string, bool> {
        // Each call still gets a result with its ID; calls from a reply cut at the output limit
        // are answered with an error instead of being run.
        if (r.Stop == "max_tokens") {
          return {"回复到了输出上限被截断，这次调用的参数可能不完整，没有执行。", true};
        }
        if (!call.Bad.empty())
          return {"参数格式不对（" + call.Bad + "），没有执行。请重新调用。", true};
        // runCalls counts executed calls across all passes; past the limit, each call gets an
        // error that tells the model to answer.
        if (runCalls >= kMaxToolCalls) {
          return {
              fmt::format(
                  "这个问题已经调用了 {} 次工具，到上限了，没有执行。请根据已经拿到的信息回答。",
                  kMaxToolCalls),
              true};
        }
        if (call.Name == "game_info") {
          ++runCalls;
          return gameInfo(t);
        }
        // run_command without exec falls through to the unknown-tool error; the record is added
        // before runCommand fills it in.
        if (call.Name == "run_command" && job.exec) {
          ++runCalls;
          cmds.emplace_back();
          return runCommand(t, sent, call, cmds.back());
        }
        if (companionTools && offeredTool(call.Name, live)) {
          ++runCalls;
          acts.emplace_back();
          return companionAct(t, acted, call, acts.back());
        }
        return {"没有这个工具：" + call.Name, true};
      }();
      results.push_back(ai::ToolResult{.ID = call.ID, .Content = content, .IsError = isError});
    }
    if (Status st = conv->AddToolResults(results); !st) return fail(st.error());
  }
}

void Service::room::addTokens(int64_t n) {
  // Counters are rolled to the current time before adding, so the tokens land in the current
  // period; persist runs after the lock is released.
  if (n <= 0) return;
  {
    std::lock_guard lock(mu);
    st.counters.roll(s->now());
    st.counters.tokens += n;
    dirty = true;
  }
  persist();
}

}  // namespace th::chatai
