// The command gate: the text rules, the never-allowed heads, selectors, and the ten
// template checks.
#include "chatai/gate.h"

#include <algorithm>
#include <functional>

#include "chatai/runes.h"
#include "chatai/settings.h"
#include "util/text.h"

namespace th::chatai {
namespace {

using Args = std::vector<std::string>;
using Check = std::function<Result<Args>(const cmdCtx&, const std::string& head, Args args)>;

// Bytes outside '0'..'9' fail, including a sign, so "-3" and "+3" are not digits here.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal digits only, at most nine, so std::stoll on an accepted text can never overflow
// int64. "0" and "007" pass here, and range checks come later.
bool wholeNumber(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), isDigit);
}

// One coordinate: "~" or "^" alone, or an optional "~"/"^", then an optional "-", then 1 to 8
// integer digits and an optional "." with 1 to 6 more digits. For example, "~-1.5" loses "~" and
// "-", leaving whole "1" and frac "5", so it is accepted.
bool coordinate(std::string_view s) {
  if (s == "~" || s == "^") return true;
  if (!s.empty() && (s[0] == '~' || s[0] == '^')) s.remove_prefix(1);
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  // An empty integer part is refused, so "-", "~." and ".5" fail.
  if (whole.empty() || whole.size() > 8 || !std::all_of(whole.begin(), whole.end(), isDigit)) {
    return false;
  }
  if (dot == std::string_view::npos) return true;
  std::string_view frac = s.substr(dot + 1);
  // A dot with nothing after it, as in "1.", is refused.
  return !frac.empty() && frac.size() <= 6 && std::all_of(frac.begin(), frac.end(), isDigit);
}

// Lower-case letters only: callers lower-case first, so upper case never reaches this test.
// `slash` allows "/" in a path.
bool idChars(std::string_view s, bool slash) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '.' || c == '-' ||
           (slash && c == '/');
  });
}

// namespace:path, tested on the lower-cased text.
bool resourceID(std::string_view text) {
  const std::string s = util::ToLowerASCII(text);
  const size_t colon = s.find(':');
  // Without a colon the whole text is a bare name, and "/" is not allowed in it.
  if (colon == std::string::npos) return idChars(s, false);
  // The text splits at the first colon only. A second colon falls in the path, where ':' is not an
  // id character, so "a:b:c" fails. ":x" fails on its empty namespace.
  return idChars(std::string_view(s).substr(0, colon), false) &&
         idChars(std::string_view(s).substr(colon + 1), true);
}

bool resourceIDOrTag(std::string_view s) {
  // A leading "#" marks a tag, as in "#minecraft:village", and the rest must still be a resource
  // id.
  if (s.starts_with('#')) s.remove_prefix(1);
  return resourceID(s);
}

std::string lower(std::string_view s) { return util::ToLowerASCII(s); }

Error refuse(std::string text) { return Error(std::move(text)); }

// --- the template checks ---

Result<Args> checkTime(const cmdCtx&, const std::string&, Args a) {
  // oneOf lower-cases the word, so "SET Day" matches. The output below is lower-cased too.
  if (a.size() == 2 &&
      ((oneOf(a[0], {"set"}) && oneOf(a[1], {"day", "night", "noon", "midnight"})) ||
       (oneOf(a[0], {"query"}) && oneOf(a[1], {"daytime", "gametime", "day"})))) {
    return Args{lower(a[0]), lower(a[1])};
  }
  return refuse("time 只能是 time set day|night|noon|midnight 或 time query daytime|gametime|day");
}

Result<Args> checkWeather(const cmdCtx&, const std::string&, Args a) {
  // Optional seconds from 1 to 6000, as checked by num.
  if (a.empty() || a.size() > 2 || !oneOf(a[0], {"clear", "rain", "thunder"})) {
    return refuse("weather 只能是 weather clear|rain|thunder [秒]");
  }
  Args out{lower(a[0])};
  if (a.size() == 2) {
    auto n = num(a[1], 6000, "持续时间（秒）");
    if (!n) return n.error();
    out.push_back(*n);
  }
  return out;
}

// Two forms: "tp [self] <player>" and "tp [self] x y z". Two or four words mean the own name was
// written first, and it is removed before the same tests.
Result<Args> checkTp(const cmdCtx& c, const std::string&, Args a) {
  const std::string usage = fmt::format(
      "tp 只能把提问的人（{0}）传送到某个在线玩家身边或某个坐标：tp {0} <在线玩家> 或 tp {0} x y z",
      c.self);
  if (a.size() == 2 || a.size() == 4) {
    // Naming another online player as the one to move gets its own refusal. Any other unknown
    // first word gets the usage text.
    if (!c.isSelf(a[0])) {
      if (c.player(a[0]))
        return refuse(fmt::format("只能传送提问的人自己（{}），不能传送 {}", c.self, a[0]));
      return refuse(usage);
    }
    a.erase(a.begin());
  }
  // For example, "tp Steve Alex" with self Steve leaves ["Alex"], and the result uses the server's
  // spelling of Alex.
  if (a.size() == 1) {
    if (c.isSelf(a[0])) return refuse(fmt::format("不能把 {} 传送到自己身边", c.self));
    auto p = c.player(a[0]);
    if (!p) return refuse(fmt::format("{} 不在线，传送不过去", a[0]));
    return Args{c.self, *p};
  }
  // Every remaining count other than 1 must be exactly three valid coordinates. "tp Steve 1 2 3"
  // becomes ["Steve","1","2","3"].
  if (!coords(a)) return refuse(usage);
  a.insert(a.begin(), c.self);
  return a;
}

// <effect> [seconds] [level] [flag], normalised.
Result<Args> effectArgs(const Args& a) {
  // Up to four words: the effect id, seconds from 1 to 600, a level from 0 to 4 (wholeNumber
  // accepts 0), and a true/false flag.
  if (a.empty() || a.size() > 4) return refuse("effect 的写法：<效果> [秒] [等级]");
  if (!resourceID(a[0])) return refuse(fmt::format("效果的 ID 写得不对（{}）", a[0]));
  Args out{lower(a[0])};
  if (a.size() > 1) {
    auto n = num(a[1], 600, "持续时间（秒）");
    if (!n) return n.error();
    out.push_back(*n);
  }
  if (a.size() > 2) {
    if (!wholeNumber(a[2])) return refuse(fmt::format("等级要写成整数（{}）", a[2]));
    const int64_t level = std::stoll(a[2]);
    if (level > 4) return refuse(fmt::format("等级最多 4（{}）", a[2]));
    out.push_back(std::to_string(level));
  }
  if (a.size() > 3) {
    if (!oneOf(a[3], {"true", "false"})) {
      return refuse(fmt::format("最后一个参数只能是 true 或 false（{}）", a[3]));
    }
    out.push_back(lower(a[3]));
  }
  return out;
}

// Accepts "effect give|clear [self] ..." and the form "effect <self> <effect> ..." / "effect
// <self> clear". Both always come out acting on c.self.
Result<Args> checkEffect(const cmdCtx& c, const std::string&, Args a) {
  const std::string usage = fmt::format(
      "effect 只能是 effect give {0} <效果> [秒] [等级] 或 effect clear {0} [效果]", c.self);
  if (a.empty()) return refuse(usage);
  if (oneOf(a[0], {"give", "clear"})) {
    const std::string verb = lower(a[0]);
    // target drops the own name when it is written, and refuses another online player's name. Any
    // other first word is kept as the effect id.
    auto rest = c.target(Args(a.begin() + 1, a.end()), "状态效果");
    if (!rest) return rest.error();
    if (verb == "give") {
      auto e = effectArgs(*rest);
      if (!e) return e.error();
      Args out{"give", c.self};
      out.insert(out.end(), e->begin(), e->end());
      return out;
    }
    // "effect clear" with no effect clears them all, and it still names c.self.
    if (rest->empty()) return Args{"clear", c.self};
    if (rest->size() > 1) return refuse(usage);
    if (!resourceID((*rest)[0])) return refuse(fmt::format("效果的 ID 写得不对（{}）", (*rest)[0]));
    return Args{"clear", c.self, lower((*rest)[0])};
  }
  // The form without a verb needs the own name first. Anything else falls through to the usage
  // refusal.
  if (c.isSelf(a[0])) {
    if (a.size() == 2 && oneOf(a[1], {"clear"})) return Args{c.self, "clear"};
    auto e = effectArgs(Args(a.begin() + 1, a.end()));
    if (!e) return e.error();
    Args out{c.self};
    out.insert(out.end(), e->begin(), e->end());
    return out;
  }
  return refuse(usage);
}

Result<Args> checkSpawnpoint(const cmdCtx& c, const std::string&, Args a) {
  // Only "spawnpoint" or "spawnpoint <self>" passes, and both give "spawnpoint <self>".
  auto rest = c.target(std::move(a), "设出生点");
  if (!rest) return rest.error();
  if (!rest->empty()) {
    return refuse(
        fmt::format("spawnpoint 只能是 spawnpoint {}（设在现在站的地方），不能带坐标", c.self));
  }
  return Args{c.self};
}

// Sent in lower case: the game refuses ids with upper-case letters.
Result<std::string> locateID(const std::string& id) {
  // Tags are allowed here, so "#minecraft:village" and "Minecraft:Village_Plains" both pass. The
  // second is sent lower-cased.
  if (!resourceIDOrTag(id)) {
    return refuse(fmt::format("ID 写得不对（{}），应形如 minecraft:village_plains", id));
  }
  return lower(id);
}

// One check serves three heads, so `head` decides the branch.
Result<Args> checkLocate(const cmdCtx&, const std::string& head, Args a) {
  if (head == "list") {
    if (a.empty()) return Args{};
    if (a.size() == 1 && oneOf(a[0], {"uuids"})) return Args{"uuids"};
    return refuse("list 只能是 list 或 list uuids");
  }
  if (head == "locatebiome") {
    if (a.size() != 1) return refuse("locatebiome 只能带一个生物群系 ID");
    auto id = locateID(a[0]);
    if (!id) return id.error();
    return Args{*id};
  }
  // Only the head "locate" reaches this point. It accepts "locate structure|biome <id>".
  if (a.size() == 2 && oneOf(a[0], {"structure", "biome"})) {
    auto id = locateID(a[1]);
    if (!id) return id.error();
    return Args{lower(a[0]), *id};
  }
  // A single id with no kind word is also accepted. A kind word alone, and "poi" in any position,
  // gets the usage refusal.
  if (a.size() == 1 && !oneOf(a[0], {"structure", "biome", "poi"})) {
    auto id = locateID(a[0]);
    if (!id) return id.error();
    return Args{*id};
  }
  return refuse("locate 只能是 locate structure <ID> 或 locate biome <ID>");
}

Result<Args> checkGamemode(const cmdCtx& c, const std::string&, Args a) {
  if (a.empty() || a.size() > 2 ||
      !oneOf(a[0], {"survival", "creative", "adventure", "spectator"})) {
    return refuse(
        fmt::format("gamemode 只能是 gamemode survival|creative|adventure|spectator {}", c.self));
  }
  // The name is optional, but the output always names c.self, as in "gamemode creative Steve".
  if (a.size() == 2 && !c.isSelf(a[1])) {
    return refuse(fmt::format("只能改提问的人自己（{}）的游戏模式，不能改 {} 的", c.self, a[1]));
  }
  return Args{lower(a[0]), c.self};
}

Result<Args> checkGive(const cmdCtx& c, const std::string&, Args a) {
  // A leading "give Steve" with self Steve is dropped, and another online player's name is
  // refused.
  auto rest = c.target(std::move(a), "给物品");
  if (!rest) return rest.error();
  if (rest->empty() || rest->size() > 2) {
    return refuse(fmt::format("give 只能是 give {} <物品> [数量]", c.self));
  }
  const std::string& item = (*rest)[0];
  // Braces, brackets and quotes are not id characters, so an item with NBT or components fails
  // here.
  if (!resourceID(item)) {
    return refuse(fmt::format(
        "物品的 ID 写得不对（{}），只能是 minecraft:diamond 这样的 ID，不能带 NBT 或组件", item));
  }
  Args out{c.self, lower(item)};
  if (rest->size() == 2) {
    // A count from 1 to 64. "007" is sent as "7".
    auto n = num((*rest)[1], 64, "数量");
    if (!n) return n.error();
    out.push_back(*n);
  }
  return out;
}

Result<Args> checkDifficulty(const cmdCtx&, const std::string&, Args a) {
  // No argument means only the query form.
  if (a.empty()) return Args{};
  if (a.size() == 1 && oneOf(a[0], {"peaceful", "easy", "normal", "hard"}))
    return Args{lower(a[0])};
  return refuse("difficulty 只能是 difficulty peaceful|easy|normal|hard");
}

Result<Args> checkSeed(const cmdCtx&, const std::string&, Args a) {
  if (!a.empty()) return refuse("seed 不带参数");
  return Args{};
}

// One template: `id` is what `enabled` must hold, `heads` are the command words that lead to it,
// and `check` turns its arguments into the normalised ones.
struct gateRow {
  std::string id;
  std::vector<std::string> heads;
  Check check;
};

// In the order of the template table.
const std::vector<gateRow>& gateRows() {
  // Built once on first use and never destroyed, so the reference stays valid for the rest of the
  // program.
  static const auto* rows = new std::vector<gateRow>{
      {"time", {"time"}, checkTime},
      {"weather", {"weather"}, checkWeather},
      {"tp", {"tp", "teleport"}, checkTp},
      {"effect", {"effect"}, checkEffect},
      {"spawnpoint", {"spawnpoint"}, checkSpawnpoint},
      {"locate", {"locate", "locatebiome", "list"}, checkLocate},
      {"gamemode", {"gamemode"}, checkGamemode},
      {"give", {"give"}, checkGive},
      {"difficulty", {"difficulty"}, checkDifficulty},
      {"seed", {"seed"}, checkSeed},
  };
  return *rows;
}

// The owner-facing title of a template from Templates(), or the id itself when no template has it.
std::string titleOf(const std::string& id) {
  for (const Template& t : Templates()) {
    if (t.ID == id) return t.Title;
  }
  return id;
}

// Only printable ASCII and the blank; the first bad character decides.
Status textRule(std::string_view s) {
  // Characters are tested in order, and the first failing one picks the message.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') return refuse("命令里不能有换行。一次只能执行一条。");
    // The section sign is a non-ASCII sequence, so this test must come before the general
    // non-ASCII test to get its own message.
    if (s.substr(i).starts_with("§")) return refuse("命令里不能有 § 格式码");
    // Tab falls here, together with DEL.
    if (c < 0x20 || c == 0x7F) return refuse("命令里不能有控制字符（看不见的符号）。");
    if (c >= 0x80) return refuse("命令里只能有英文字母、数字和半角符号（不能有中文和全角字符）");
  }
  return Ok();
}

// One word of printable ASCII that cannot become a selector or break a quoted value.
bool safeName(std::string_view name) {
  // "c > ' '" excludes space and all control bytes. Bytes of 0x80 and above fail either "c > ' '"
  // or "c < 0x7f", whichever signedness char has.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '@' && c != '"' && c != '\\';
  });
}

}  // namespace

// Letter case is ignored, so "steve" is the asking player Steve.
bool cmdCtx::isSelf(std::string_view name) const { return util::EqualFoldASCII(name, self); }

std::optional<std::string> cmdCtx::player(std::string_view name) const {
  // Keys were lower-cased in newCmdCtx. The value is the server's own spelling, so commands carry
  // the exact name.
  auto it = online.find(lower(name));
  if (it == online.end()) return std::nullopt;
  return it->second;
}

// Examples with self Steve and Alex online: ["Steve","diamond"] gives ["diamond"],
// ["Alex","diamond"] is refused, and ["diamond"] is returned unchanged. An unknown name is kept as
// an ordinary argument.
Result<std::vector<std::string>> cmdCtx::target(std::vector<std::string> args,
                                                std::string_view label) const {
  if (args.empty()) return args;
  if (isSelf(args[0])) {
    args.erase(args.begin());
  } else if (player(args[0])) {
    return refuse(fmt::format("{}只能对提问的人自己（{}）用，不能对 {} 用", label, self, args[0]));
  }
  return args;
}

cmdCtx newCmdCtx(const std::string& player, const std::vector<std::string>& online,
                 const std::set<std::string>& enabled) {
  cmdCtx c{.self = player, .enabled = enabled};
  // Two online names that differ only in case share one key, and the later one wins.
  for (const std::string& name : online) c.online[lower(name)] = name;
  return c;
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> choices) {
  const std::string w = lower(word);
  // Choices are compared as written, so they must be given in lower case to ever match.
  return std::find(choices.begin(), choices.end(), w) != choices.end();
}

Result<std::string> num(std::string_view text, int64_t max, std::string_view label) {
  if (!wholeNumber(text)) return refuse(fmt::format("{}要写成整数（{}）", label, text));
  // wholeNumber limits the text to nine digits, so this cannot throw.
  const int64_t n = std::stoll(std::string(text));
  // 0 fails the lower bound. With max 64, "65" is refused and "007" returns "7".
  if (n < 1 || n > max) return refuse(fmt::format("{}要在 1 到 {} 之间（{}）", label, max, text));
  return std::to_string(n);
}

// "~ ~5 ~" and "^ ^ ^1" pass. "^1 ~ 2" mixes local with other coordinates and is refused.
bool coords(const std::vector<std::string>& args) {
  if (args.size() != 3) return false;
  int local = 0;
  for (const std::string& a : args) {
    if (!coordinate(a)) return false;
    local += a.starts_with('^') ? 1 : 0;
  }
  return local == 0 || local == 3;
}

const std::set<std::string, std::less<>>& neverAllowed() {
  // Operator and ban commands, server control, command chains and functions, world
  // editing, entities and data, game rules, broadcast and private messages, and the
  // information commands of server software and plugin loaders.
  static const auto* heads = [] {
    // Fields splits the list at blanks, so each entry is one head word.
    auto* set = new std::set<std::string, std::less<>>();
    for (std::string_view h : Fields(
             "op deop ban ban-ip pardon pardon-ip kick stop restart reload whitelist execute "
             "function schedule datapack forceload save-off save-on save-all setidletimeout "
             "transfer tick debug perf jfr publish kill clear fill clone setblock summon data "
             "item attribute scoreboard team gamerule worldborder spreadplayers ride place "
             "fillbiome loot damage setworldspawn defaultgamemode return tellraw title say me "
             "msg tell w teammsg tm bossbar trigger forge neoforge fabric quilt mohist banner "
             "bukkit spigot paper purpur folia leaves sponge velocity plugins pl version ver "
             "about timings icanhasbukkit")) {
      set->emplace(h);
    }
    return set;
  }();
  return *heads;
}

// The steps run in order: trim, strip one leading "/", length, text rule, split, head,
// never-allowed list, selectors, template lookup, opened check, template check, name safety. The
// first failure returns.
Result<std::string> checkCommand(std::string_view text, const cmdCtx& c) {
  text = util::TrimSpace(text);
  if (text.starts_with('/')) text.remove_prefix(1);
  if (text.empty()) return refuse("命令是空的");
  // The limit counts Unicode characters and is tested before the text rule, so an over-long
  // non-ASCII text gets the length refusal first.
  if (util::RuneCount(text) > kMaxCommandChars) {
    return refuse(fmt::format("命令太长了（最多 {} 个字符）", kMaxCommandChars));
  }
  if (Status st = textRule(text); !st) return st.error();

  // Only printable ASCII is left, so the blank is the one white space that splits.
  const std::vector<std::string_view> fields = Fields(text);
  // The trimmed text is not empty here, so words[0] exists.
  const Args words(fields.begin(), fields.end());
  std::string head = lower(words[0]);
  // A namespace prefix is removed up to the last colon, so "minecraft:op" is tested as "op", and
  // "minecraft:tp" finds the tp template.
  if (size_t colon = head.rfind(':'); colon != std::string::npos) head.erase(0, colon + 1);
  Args args(words.begin() + 1, words.end());
  if (neverAllowed().contains(head)) {
    return refuse(fmt::format("{} 命令永远不允许游戏内 AI 执行", head));
  }
  // The head needs no '@' test: a head with '@' matches no never-allowed word and no template, and
  // is refused either way.
  for (const std::string& a : args) {
    if (a.find('@') != std::string::npos) {
      return refuse(fmt::format(
          "不能用目标选择器（{}）。要指定玩家就直接写名字。「自己」写提问的人的名字。", a));
    }
  }
  const auto& rows = gateRows();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const gateRow& r) {
    return std::find(r.heads.begin(), r.heads.end(), head) != r.heads.end();
  });
  if (row == rows.end()) return refuse(fmt::format("{} 不在允许执行的命令里", head));
  // The row id is what must be opened, so "teleport" is allowed only when "tp" is.
  if (!c.enabled.contains(row->id)) {
    return refuse(fmt::format("服主没有打开「{}」（{}）这类命令", titleOf(row->id), head));
  }
  // The head is passed on so that checkLocate can tell list, locatebiome and locate apart.
  auto out = row->check(c, head, std::move(args));
  if (!out) return out.error();
  // The player's name goes in as his chat line wrote it; a loosely recognised name may
  // hold what no command may carry.
  if (std::find(out->begin(), out->end(), c.self) != out->end() && !safeName(c.self)) {
    return refuse(fmt::format("提问的人的名字（{}）没法安全地写进命令，没有执行", c.self));
  }
  out->insert(out->begin(), head);
  // The normalised head comes first. For example, "/TP steve 1 2 3" with self steve gives "tp
  // steve 1 2 3".
  return util::Join(*out, " ");
}

Result<std::string> CheckCommand(std::string_view text, const std::string& player,
                                 const std::vector<std::string>& online,
                                 const std::set<std::string>& enabled) {
  return checkCommand(text, newCmdCtx(player, online, enabled));
}

}  // namespace th::chatai
