// The chat AI's side of the companions: the companion tools offered to the model, the
// lines that describe the companions to it, one companion action for a player, and the
// private notice when a task that player asked for has ended.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "assistant/redact.h"
#include "chatai/gametext.h"
#include "chatai/room.h"
#include "chatai/runes.h"
#include "chatai/turn.h"
#include "companion/texts.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// Task notices are packed to 180 runes a line and at most 3 lines; speaker names are cut to 16.
constexpr size_t kNoticeWidth = 180;
constexpr size_t kNoticeLines = 3;
constexpr size_t kMaxSpeakerName = 16;

// One companion operation offered to the model as a tool, with its Chinese description and
// argument schema.
struct toolRow {
  const char* op;
  const char* description;
  // Properties after "companion": name, type, description ("" for none).
  std::vector<std::array<const char*, 3>> props;
  std::vector<const char*> required;
};

// Built once and never freed; the order here is the order the tools are offered.
const std::vector<toolRow>& toolRows() {
  static const auto* rows = new std::vector<toolRow>{
      {"follow",
       "让伙伴跟着一个玩家走，直到被停下、换成别的任务、超时或那人下线。player 不写就是提问的人。",
       {{"player", "string", "玩家名"}, {"timeout", "integer", "最多跟多少秒，0 或不写表示一直跟"}},
       {}},
      {"collect",
       "让伙伴采集或合成若干个某物，比如砍 10 个橡木原木、挖 20 个圆石。是「再弄 N "
       "个」：背包里已有的不算。"
       "物品写完整的 ID（如 minecraft:oak_log；模组物品写它自己的命名空间）。",
       {{"item", "string", "物品 ID，如 minecraft:oak_log"},
        {"count", "integer", "数量 1–2304，默认 1"},
        {"timeout", "integer", "最多做多少秒，默认 600"}},
       {"item"}},
      {"goto",
       "让伙伴走到某个坐标（只在它现在所在的维度里走）。y 不写就只管水平位置。",
       {{"x", "integer", ""},
        {"y", "integer", ""},
        {"z", "integer", ""},
        {"timeout", "integer", "最多走多少秒，默认 300"}},
       {"x", "z"}},
      {"attack",
       "让伙伴打某种生物（生物 ID，如 minecraft:zombie）：只打以它现在的位置为中心、radius "
       "格以内的，"
       "打够 count 只或者打满 duration 秒就结束；只给 duration 是「守在这里，来一只打一只」。"
       "永远不打玩家、伙伴、驯服的、起了名字的、拴着的生物，以及服主禁止的种类（村民、铁傀儡……）。",
       {{"mob", "string", "生物 ID，如 minecraft:zombie"},
        {"count", "integer", "1–64"},
        {"duration", "integer", "1–1800 秒"},
        {"radius", "integer", "1–48 格，默认 16"},
        {"timeout", "integer", ""}},
       {"mob"}},
      {"give",
       "让伙伴把背包里的东西交给一个玩家（走到旁边扔给他）。player 不写就是提问的人；fetch 为 true "
       "时背包里不够就先去弄。",
       {{"item", "string", "物品 ID"},
        {"count", "integer", "默认 1"},
        {"player", "string", "玩家名"},
        {"fetch", "boolean", ""},
        {"timeout", "integer", ""}},
       {"item"}},
      {"stop",
       "让伙伴停下当前的任务；all 为 true 时所有伙伴都停下。",
       {{"all", "boolean", "所有伙伴都停下"}},
       {}},
      {"say",
       "让伙伴以它自己的名字在聊天栏说一句话（最多 256 个字）；to 写玩家名时只发给他一个人。"
       "平常回答玩家不用它，直接回答就行。",
       {{"text", "string", ""}, {"to", "string", "只发给这个玩家"}},
       {"text"}},
      {"status",
       "查看伙伴的状态：位置、血量、当前任务、上次任务的结果；inventory 为 true 时带上背包。只读。",
       {{"inventory", "boolean", "带上背包"}},
       {}},
  };
  return *rows;
}

bool isToolOp(std::string_view op) {
  const auto& rows = toolRows();
  return std::any_of(rows.begin(), rows.end(), [&](const toolRow& r) { return r.op == op; });
}

// Any state other than "idle" or "starting", empty included, reads as 忙.
std::string stateWord(std::string_view state) {
  if (state == "idle") return "空闲";
  if (state == "starting") return "准备中";
  return "忙";
}

// "[小方] " for a companion's private line; the name is cleaned and kept short.
std::string speakerHead(const std::string& companion) {
  return "[" + CutRunes(cleanText(companion), kMaxSpeakerName) + "] ";
}

}  // namespace

// Offers only operations that are both in the table and in ops, in table order. Each schema lists
// "companion" first, then the row's properties. Empty descriptions are left out, and "required" is
// added only when the row has some.
std::vector<ai::Tool> companionToolList(const std::vector<std::string>& ops) {
  std::vector<ai::Tool> out;
  for (const toolRow& row : toolRows()) {
    if (std::find(ops.begin(), ops.end(), row.op) == ops.end()) continue;
    OrderedJson props = {
        {"companion",
         {{"type", "string"},
          {"description", "伙伴的名字；只有一个伙伴、或者玩家是叫着某个伙伴说的，可以不写"}}}};
    for (const auto& [key, type, desc] : row.props) {
      OrderedJson p = {{"type", type}};
      if (*desc != '\0') p["description"] = desc;
      props[key] = std::move(p);
    }
    OrderedJson schema = {{"type", "object"}, {"properties", std::move(props)}};
    if (!row.required.empty()) {
      OrderedJson required = OrderedJson::array();
      for (const char* key : row.required) required.push_back(key);
      schema["required"] = std::move(required);
    }
    out.push_back(ai::Tool{.Name = std::string(kCompanionTool) + row.op,
                           .Description = row.description,
                           .Schema = util::Dump(schema)});
  }
  return out;
}

// One entry per companion joined by "；". A "minecraft:" dimension is shortened, so
// "minecraft:the_nether" shows as "the_nether"; owner and task appear only when set.
std::string companionLines(const std::vector<Companion>& comps) {
  std::vector<std::string> items;
  for (const Companion& c : comps) {
    std::string item = fmt::format("{}（{} 号", c.Name, c.ID);
    if (!c.Owner.empty()) item += "，主人 " + c.Owner;
    item += "，" + stateWord(c.State);
    if (!c.Task.empty()) item += "：" + c.Task;
    std::string_view dim = c.Dim;
    if (dim.starts_with("minecraft:")) dim.remove_prefix(10);
    item +=
        fmt::format("，血量 {}/{}，在 {} {}, {}, {}）", c.Health, c.MaxHealth, dim, c.X, c.Y, c.Z);
    items.push_back(std::move(item));
  }
  return util::Join(items, "；");
}

// The name must carry kCompanionTool, name a table row, and be an operation the mod announced for
// this server.
bool offeredTool(const std::string& name, const LiveSet& live) {
  if (!name.starts_with(kCompanionTool)) return false;
  const std::string op = name.substr(kCompanionTool.size());
  return isToolOp(op) && std::find(live.Ops.begin(), live.Ops.end(), op) != live.Ops.end();
}

// Steps run in order: read arguments, check authorisation, count, fill defaults, ask the mod, log,
// then turn the result into text for the model. The bool is true when nothing was done.
std::pair<std::string, bool> Service::room::companionAct(turn& t, int& acted,
                                                         const ai::ToolCall& call,
                                                         ActionRecord& rec) {
  const auto started = std::chrono::steady_clock::now();
  const Job& job = t.job;
  const assistant::Redactor* red = s->redact_.get();
  const std::string op = call.Name.substr(kCompanionTool.size());
  // Unparseable or non-object arguments become an empty object, so the lookups below always work.
  OrderedJson args = OrderedJson::parse(call.Args, nullptr, false);
  if (!args.is_object()) args = OrderedJson::object();
  rec.Op = op;
  // Computed before the checks so refusals carry a title; it is recomputed once defaults are
  // filled.
  rec.Title = companion::ActionTitle(op, args);

  std::optional<ActResult> result;
  auto logIt = [&](const std::optional<Error>& err) {
    if (s->reg_ == nullptr) return;
    // Logs the arguments the mod reports it received when there is a result, else the ones
    // prepared here.
    OrderedJson logged = {{"inst", name}, {"op", op}, {"args", result ? result->Sent : args}};
    if (result && result->Companion) logged["companion"] = result->Companion->Name;
    if (result && result->Task) logged["task"] = result->Task->ID;
    const ops::Caller caller{.Source = "companion", .Actor = job.player, .Local = false};
    s->reg_->Record(caller, "companion.action", util::Dump(logged), err,
                    std::chrono::steady_clock::now() - started);
  };
  auto refuse = [&](std::string reason) -> std::pair<std::string, bool> {
    rec.Reason = reason;
    logIt(Error(reason));
    return {"没有做：" + reason + "。", true};
  };

  const Settings set = settings();
  if (!set.Enabled || !set.Authorized(job.player)) {
    return refuse(job.player + " 的执行权限已经被服主收回");
  }
  // status only reads, so it neither needs nor uses up the action limit.
  if (op != "status") {
    if (acted >= kMaxActions)
      return refuse(fmt::format("一个问题最多让伙伴做 {} 件事", kMaxActions));
    ++acted;  // failed actions count too
  }

  // A missing, non-string or blank player means the asker.
  if (op == "give" || op == "follow") {
    auto it = args.find("player");
    if (it == args.end() || !it->is_string() ||
        util::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      args["player"] = job.player;
    }
  } else if (op == "status" && !args.contains("inventory")) {
    args["inventory"] = false;
  } else if (op == "say") {
    // Colour codes and control characters are removed before trimming, so the companion cannot say
    // them.
    if (auto it = args.find("text"); it != args.end() && it->is_string()) {
      *it = std::string(util::TrimSpace(cleanText(it->get<std::string>())));
    }
  }
  rec.Title = companion::ActionTitle(op, args);

  auto got = s->comps_->Act(t.stop, name, op, args,
                            Origin{.Player = job.player, .Companion = job.companion});
  if (got) result = *got;
  // A failed request and a refusal by the mod are both logged as errors.
  std::optional<Error> err;
  if (!got) {
    err = got.error();
  } else if (!got->OK) {
    err = Error(got->Error);
  }
  logIt(err);
  if (!got) {
    // rec.Reason keeps the raw message; only the text returned to the model is redacted.
    rec.Reason = got.error().message();
    return {"没有做：" + assistant::Text(red, rec.Reason) + "。请用中文把原因告诉玩家。", true};
  }
  if (got->Companion) rec.Companion = got->Companion->Name;
  if (!got->OK) {
    rec.Reason = got->Error;
    return {fmt::format("伙伴模组拒绝了（{}）：{}。请用中文把原因告诉玩家。", got->Code,
                        assistant::Text(red, got->Error)),
            true};
  }
  rec.OK = true;
  const std::string who = got->Companion ? "「" + got->Companion->Name + "」" : "伙伴";
  // A started task is reported at once, with a timeout of 0 shown as 不限时, and the model is told
  // not to wait for it.
  if (got->Task) {
    rec.Task = got->Task->ID;
    const std::string limit =
        got->Task->Timeout > 0 ? fmt::format("最多 {} 秒", got->Task->Timeout) : "不限时";
    return {fmt::format("{}开始{}了（任务 {}，{}）。做完或失败时 Tarnhold 会自动私下告诉 {}，"
                        "不用等它做完，直接用一句话回答玩家就行。",
                        who, got->Task->Title, got->Task->ID, limit, job.player),
            false};
  }
  if (op == "status") {
    auto it = got->Reply.find("companions");
    // The "companions" value goes back to the model as data, or "null" when the reply lacks it.
    const std::string text = it == got->Reply.end() ? "null" : util::Dump(*it);
    return {wrapData(assistant::Text(red, text)), false};
  }
  if (op == "stop") {
    auto it = got->Reply.find("stopped");
    // Counts the entries in "stopped"; a missing, non-array or empty value means nothing was
    // running.
    if (it != got->Reply.end() && it->is_array() && !it->empty()) {
      return {fmt::format("已停下 {} 个任务。", it->size()), false};
    }
    return {who + "本来就没有在做的任务。", false};
  }
  if (op == "say") return {who + "已经说了。", false};
  return {"做了。", false};
}

// Does nothing for an unknown room, a disabled room or an invalid player name. An offline player
// gets only a logged note. Otherwise the text is packed into up to 3 private tellraw lines, white
// when done and gray otherwise. Send failures are ignored.
void Service::NotifyTask(const Finished& f) {
  auto found = findRoom(f.Inst);
  if (!found) return;
  room& r = **found;
  const std::string& player = f.Origin.Player;
  Record entry{.t = now(),
               .player = player,
               .kind = "task",
               .isPrivate = true,
               .companion = f.Companion,
               .actions = {ActionRecord{.Op = f.Op,
                                        .Companion = f.Companion,
                                        .Title = f.Text,
                                        .OK = f.Result == "done",
                                        .Task = f.TaskID}}};
  const Settings set = r.settings();
  // A name that could change the command leaves no trace at all.
  if (!set.Enabled || !validSender(player, true).empty()) return;
  const std::vector<std::string> online = b_->Online(f.Inst);
  if (std::find(online.begin(), online.end(), player) == online.end()) {
    entry.note = player + " 不在线，没有发通知：" + f.Text;
  } else {
    const std::string head = speakerHead(f.Companion);
    const std::string colour = f.Result == "done" ? "white" : "gray";
    // Each packed line is sent separately, under the same speaker head.
    const Packed p = Pack(f.Text, kNoticeWidth, kNoticeLines);
    for (const std::string& line : p.lines) {
      const std::string log = cleanText("[Tarnhold] 伙伴「" + f.Companion +
                                        "」的任务通知（只发给 " + player + "）：" + line);
      (void)b_->Send(f.Inst, Tellraw(player, head, line, colour), log);
    }
    // The record keeps what was sent as one line.
    entry.reply = util::Join(p.lines, " ");
  }
  r.record(std::move(entry));
}

}  // namespace th::chatai
