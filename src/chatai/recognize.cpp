// Recognising a console line as chat addressed to the AI, the sender rule and the
// custom line pattern.
#include "chatai/recognize.h"

#include <re2/re2.h>

#include "chatai/runes.h"
#include "mclog/mclog.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// Reason used for lines the parser marks as the program's own console output; it is checked before
// anything else in recognizeParsed.
constexpr char kEcho[] = "Tarnhold 自己写进控制台的行（命令回显、提示），不看";
constexpr char kNoPatternMatch[] = "自定义正则没有匹配上这一行";
constexpr char kStrictName[] =
    "名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，可以打开「放宽名字规则」";

// Why a line that the parser did not take for chat is not chat, in the owner's words.
std::string notChat(const Rules& rules, const mclog::Line& l) {
  // An empty Format means no known log head matched, so the later checks, which compare fields
  // that only a parsed head fills, would be meaningless.
  if (l.Format.empty()) {
    return "认不出这一行的日志格式（Forge / NeoForge、原版 / Fabric、Paper "
           "三种都对不上）；装了改聊天格式的插件或模组的服，可以填自定义正则";
  }
  if (l.Level != "INFO") return "不是 INFO 级别的日志，不是聊天";
  // Paper lines and rules with AnyThread skip the thread check; otherwise the thread must be
  // "Server thread" or one named "Async Chat Thread - #…".
  if (l.Format != "paper" && !rules.AnyThread && l.Thread != "Server thread" &&
      !l.Thread.starts_with("Async Chat Thread - #")) {
    return fmt::format("线程「{}」不是记录聊天的线程；线程名对不上的服，可以打开「不看线程名」",
                       l.Thread);
  }
  if (l.Format == "forge" && l.Logger != "minecraft/MinecraftServer" &&
      l.Logger != "minecraft/DedicatedServer") {
    return fmt::format("记录器「{}」不是记录聊天的 MinecraftServer", l.Logger);
  }
  // Reached only when level, thread and logger all passed, so the body's shape is the next thing
  // that can be wrong.
  if (!l.Msg.starts_with("<") && !l.Msg.starts_with("[Not Secure] <")) {
    return "不是玩家的聊天（聊天的正文形如 <名字> 内容）";
  }
  // Everything about the line looked like chat, so the remaining cause blamed is the sender's
  // name, worded for the current name mode.
  if (rules.LooseNames) return "名字超过 16 个字或含空白，不认";
  return kStrictName;
}

// The sender and message a custom pattern finds in the line, or false.
bool matchPattern(const re2::RE2& re, std::string_view raw, std::string* name, std::string* msg) {
  // When either named group is absent this returns false instead of indexing a group that does not
  // exist.
  const auto& groups = re.NamedCapturingGroups();
  auto ni = groups.find("name");
  auto mi = groups.find("msg");
  if (ni == groups.end() || mi == groups.end()) return false;
  // Slot 0 holds the whole match and slot k holds group k, so a pattern with the two groups name
  // and msg needs 3 slots.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  // UNANCHORED lets the pattern match anywhere in the raw line; a group that did not take part
  // yields an empty piece, so name or msg may come out empty.
  if (!re.Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, sub.data(),
                static_cast<int>(sub.size()))) {
    return false;
  }
  name->assign(sub[static_cast<size_t>(ni->second)].data(),
               sub[static_cast<size_t>(ni->second)].size());
  msg->assign(sub[static_cast<size_t>(mi->second)].data(),
              sub[static_cast<size_t>(mi->second)].size());
  return true;
}

}  // namespace

Hit Recognize(std::string_view line, const Rules& rules) {
  return recognizeParsed(rules, mclog::ParseWith(line, rules.LooseNames, rules.AnyThread));
}

Hit recognizeParsed(const Rules& rules, const mclog::Line& l) {
  // Format and thread are kept from the parse even when the line is refused, so ToJson can still
  // show how it was read.
  Hit hit{.Format = l.Format, .Thread = l.Thread};
  // Echo is refused before the custom pattern, so a pattern never matches text the program wrote
  // itself.
  if (l.Kind == mclog::kKindEcho) {
    hit.Reason = kEcho;
    return hit;
  }
  std::string player, message;
  // With a custom pattern the parser's chat verdict is ignored: the pattern alone decides, the
  // format becomes "custom" and the thread is dropped.
  if (rules.Pattern) {
    hit.Format = "custom";
    hit.Thread.clear();
    if (!matchPattern(*rules.Pattern, l.Raw, &player, &message)) {
      hit.Reason = kNoPatternMatch;
      return hit;
    }
  } else if (l.Kind == mclog::kKindChat) {
    player = l.Player;
    message = l.Text;
  } else {
    hit.Reason = notChat(rules, l);
    return hit;
  }
  // Chat is set before the sender check, so a hit may carry a player and message yet still have a
  // reason and no Ask.
  hit.Chat = true;
  hit.Player = std::move(player);
  hit.Message = std::move(message);
  if (std::string why = validSender(hit.Player, rules.LooseNames); !why.empty()) {
    hit.Reason = std::move(why);
    return hit;
  }
  hit.Ask = ParseAsk(hit.Message, rules.Prefixes);
  // The reason lists the prefixes joined by "、"; prefixes {"@AI", "@ai"} appear as "@AI、@ai".
  if (!hit.Ask) {
    hit.Reason = fmt::format("正文不是以触发前缀（{}）开头的，或者前缀后面直接跟着别的字",
                             util::Join(rules.Prefixes, "、"));
  }
  return hit;
}

// In loose mode an empty name fails the 1–16 character count, so an empty group from a custom
// pattern is refused here.
std::string validSender(std::string_view name, bool loose) {
  if (!loose) return mclog::ValidName(name) ? std::string() : std::string(kStrictName);
  size_t n = util::RuneCount(name);
  if (n < 1 || n > 16) return "名字要 1–16 个字";
  if (name.starts_with('@')) return "以 @ 开头的名字不认（写进命令会变成目标选择器）";
  // Bytes of a multibyte UTF-8 character are all at least 0x80, which falls outside '!'..'~'
  // whether char is signed or not, so any non-ASCII name is refused; space is below '!' and is
  // refused too.
  for (char c : name) {
    if (c == '"' || c == '\\') return "含 \" 或 \\ 的名字不认（会破坏命令）";
    if (c < '!' || c > '~' || c == '<' || c == '>') {
      return "名字里有中文、空格或其他非 ASCII 字符：没法安全地写进命令，不认";
    }
  }
  return "";
}

// Blank or all-space text succeeds with a null pointer, which leaves Rules.Pattern empty and
// selects the parser's own chat recognition.
Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options opts;
  // Errors are returned to the caller in the result rather than written to RE2's log.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
  if (!re->ok()) return Errorf("自定义正则写错了：{}", re->error());
  const auto& groups = re->NamedCapturingGroups();
  if (!groups.contains("name") || !groups.contains("msg")) {
    return Error("自定义正则要有两个命名分组：(?P<name>…) 是名字，(?P<msg>…) 是聊天内容");
  }
  return re;
}

OrderedJson ToJson(const Ask& a) {
  OrderedJson j = OrderedJson::object();
  j["prefix"] = a.Prefix;
  j["opts"] = a.Opts;
  j["private"] = a.Private;
  j["noExec"] = a.NoExec;
  j["question"] = a.Question;
  j["action"] = a.Action;
  // Unknown and Example are left out of the JSON when empty, as are Thread, Player, Message and
  // Reason below.
  if (!a.Unknown.empty()) j["unknown"] = a.Unknown;
  if (!a.Example.empty()) j["example"] = a.Example;
  return j;
}

OrderedJson ToJson(const Hit& h) {
  OrderedJson j = OrderedJson::object();
  j["format"] = h.Format;
  if (!h.Thread.empty()) j["thread"] = h.Thread;
  j["chat"] = h.Chat;
  if (!h.Player.empty()) j["player"] = h.Player;
  if (!h.Message.empty()) j["message"] = h.Message;
  if (h.Ask) j["ask"] = ToJson(*h.Ask);
  if (!h.Reason.empty()) j["reason"] = h.Reason;
  return j;
}

}  // namespace th::chatai
