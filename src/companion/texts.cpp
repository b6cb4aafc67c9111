/*
 * Builds the short Chinese texts about companion work from task records and their JSON arguments.
 * A result word first passes through NormalResult, which turns any unknown word into "failed", and
 * then wordOf picks its phrase and problem flag from kResults. The argument readers give empty
 * text or nothing when a key is missing or holds the wrong JSON kind, so a title simply leaves
 * that part out. ActionTitle formats one title per known action, and ResultText puts that title,
 * then the result phrase, then the joined details into one sentence.
 */
#include "companion/texts.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace th::companion {

namespace {

// Removed from item, mob and dimension ids, so titles show "oak_log" rather than
// "minecraft:oak_log"; ids in other namespaces keep their prefix.
constexpr std::string_view kMinecraft = "minecraft:";

// The word the mod reports, the phrase shown after the task title, and whether that outcome counts
// as a problem.
struct resultWord {
  std::string_view word, phrase;
  bool problem;
};
constexpr std::array<resultWord, 6> kResults{{
    {"done", "做完了", false},
    {"failed", "失败了", true},
    {"timeout", "超时了", true},
    {"cancelled", "停下了", false},
    {"incomplete", "没做够", true},
    {"superseded", "被新任务换掉了", false},
}};

// An unknown word falls back to kResults[1], the "failed" entry, which is the same rule
// NormalResult applies.
const resultWord& wordOf(std::string_view normal) {
  for (const resultWord& r : kResults) {
    if (r.word == normal) return r;
  }
  return kResults[1];
}

// Only a JSON string yields text; a number, null or missing key gives "", which callers treat as
// absent.
std::string textArg(const OrderedJson& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A present key that is not a JSON number also gives nothing, through num, so a quoted "3" never
// becomes a count.
std::optional<double> numArg(const OrderedJson& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return num(*it);
}

std::string numText(const OrderedJson& args, const char* key) {
  auto n = numArg(args, key);
  return n ? fmtNum(*n) : "";
}

std::string idText(const OrderedJson& args, const char* key) {
  std::string id = textArg(args, key);
  if (id.starts_with(kMinecraft)) id.erase(0, kMinecraft.size());
  return id;
}

// Carries its own leading space so it can be appended directly: a count of 16 gives " ×16", and no
// count gives "".
std::string countPart(const OrderedJson& args) {
  auto n = numArg(args, "count");
  return n ? " ×" + fmtNum(*n) : "";
}

}  // namespace

// Returns the word unchanged only when it is one of the six in kResults; anything else, including
// "", becomes "failed".
std::string NormalResult(std::string_view word) {
  for (const resultWord& r : kResults) {
    if (r.word == word) return std::string(word);
  }
  return "failed";
}

bool ProblemResult(std::string_view result) { return wordOf(NormalResult(result)).problem; }

std::optional<double> num(const OrderedJson& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// 3.0 gives "3", -3.0 gives "-3" and 64.5 gives "64.5". The 9.2e18 bound lies just below the int64
// maximum, which keeps the cast in range.
std::string fmtNum(double f) {
  // Whole numbers beyond the 64-bit range keep the decimal form rather than overflow.
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.2e18) {
    return fmt::format("{}", static_cast<int64_t>(f));
  }
  return fmt::format("{:.1f}", f);
}

OrderedJson TaskArgs(const Task* t) {
  if (t == nullptr || !t->args || !t->args->is_object()) return OrderedJson::object();
  return *t->args;
}

std::string TaskTitle(const Task* t) {
  if (t == nullptr) return "任务";
  return ActionTitle(t->op, TaskArgs(t));
}

// A non-object argument value is replaced by an empty object, so every lookup below finds nothing.
// An unknown action returns its own name.
std::string ActionTitle(std::string_view action, const OrderedJson& given) {
  const OrderedJson args = given.is_object() ? given : OrderedJson::object();
  if (action == "say") return "说话";
  if (action == "stop") return "停下";
  if (action == "status") return "看状态";
  if (action == "give") {
    std::string out = "交出 " + idText(args, "item") + countPart(args);
    if (std::string player = textArg(args, "player"); !player.empty()) out += " 给 " + player;
    return out;
  }
  if (action == "goto") {
    // The three-coordinate form is used only when y is a number: x=10, z=-3 without y gives "去
    // (10, -3)".
    if (numArg(args, "y")) {
      return fmt::format("去 ({}, {}, {})", numText(args, "x"), numText(args, "y"),
                         numText(args, "z"));
    }
    return fmt::format("去 ({}, {})", numText(args, "x"), numText(args, "z"));
  }
  if (action == "attack") {
    std::string out = "打 " + idText(args, "mob") + countPart(args);
    if (auto d = numArg(args, "duration")) out += "（守 " + fmtNum(*d) + " 秒）";
    return out;
  }
  if (action == "follow") {
    std::string player = textArg(args, "player");
    return player.empty() ? "跟着主人" : "跟着 " + player;
  }
  if (action == "collect") return "采集 " + idText(args, "item") + countPart(args);
  return std::string(action);
}

// "minecraft:overworld", 10, 64.5, -3 gives "overworld 10, 64.5, -3".
std::string posText(std::string_view dim, double x, double y, double z) {
  if (dim.starts_with(kMinecraft)) dim.remove_prefix(kMinecraft.size());
  return fmt::format("{} {}, {}, {}", dim, fmtNum(x), fmtNum(y), fmtNum(z));
}

std::string ResultText(const Event& e) {
  // Without a task, op stays empty, so none of the counted details below apply and the head reads
  // "任务".
  const Task* task = e.task ? &*e.task : nullptr;
  const std::string head =
      TaskTitle(task) + " " + std::string(wordOf(NormalResult(e.result)).phrase);
  const std::string op = task ? task->op : "";

  std::vector<std::string> details;
  // "个" counts items, "只" counts mobs.
  auto counted = [&](const std::optional<int64_t>& n, std::string_view verb,
                     std::string_view unit) {
    if (!n) return;
    std::string d = fmt::format("{} {} {}", verb, *n, unit);
    if (e.want) d += fmt::format("（要 {} {}）", *e.want, unit);
    details.push_back(std::move(d));
  };
  if (op == "give") {
    counted(e.given, "交出了", "个");
    if (e.have) details.push_back(fmt::format("背包里还有 {} 个", *e.have));
  } else if (op == "attack") {
    counted(e.killed, "打到", "只");
  } else if (op == "collect") {
    counted(e.gained, "这次拿到", "个");
    if (e.have) details.push_back(fmt::format("背包里共 {} 个", *e.have));
  }
  // A detail that is only whitespace is left out.
  if (std::string_view detail = util::TrimSpace(e.detail); !detail.empty()) {
    details.emplace_back(detail);
  }
  // Halves round up; a negative or absurd duration is not shown.
  if (e.seconds > 0 && e.seconds < 1e15) {
    // floor(x + 0.5) turns 41.5 into 42, and 0.4 into 0, which the s > 0 check then drops. The
    // 1e15 bound keeps the cast within int64.
    if (auto s = static_cast<int64_t>(std::floor(e.seconds + 0.5)); s > 0) {
      details.push_back(fmt::format("用时 {} 秒", s));
    }
  }
  // With no details the sentence is just the head followed by "。".
  if (details.empty()) return head + "。";
  return head + "：" + util::Join(details, "，") + "。";
}

}  // namespace th::companion
