// The template table, the settings' defaults and methods, and patches.
#include "chatai/settings.h"

#include <algorithm>

#include "chatai/runes.h"
#include "util/text.h"

namespace th::chatai {
namespace {

constexpr size_t kMaxAliases = 8;
constexpr size_t kMaxAllowed = 200;
constexpr size_t kMaxPatternChars = 500;
constexpr int64_t kMaxBudget = 100000000000;

// Go's %q of a short text: a double-quoted literal with escapes for what is not printable.
std::string quote(std::string_view s) {
  // Escapes are built per rune: RuneAt decodes one UTF-8 rune at i and reports its byte length. A
  // byte that does not start a valid rune gives kBadRune with length 1 and is written as a
  // two-digit hex escape.
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = RuneAt(s, i, &len);
    if (c == kBadRune && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= '\a' && c <= '\r') {
      out += '\\';
      out += "abtnvfr"[c - '\a'];
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || (IsSpace(c) && c != ' ')) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      // A printable rune is copied as its original bytes rather than re-encoded.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

bool forbiddenInPrefix(char32_t c) {
  // Whitespace and C0/C1 controls are rejected, plus the listed punctuation, including the
  // full-width forms of slash, comma and colon.
  if (IsSpace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (char32_t f : std::u32string_view(U"/／、,，:：<>\"\\§")) {
    if (c == f) return true;
  }
  return false;
}

// The checked limit, or the range message.
Status checkRange(int64_t v, int64_t max, std::string_view label) {
  if (v < 0 || v > max) return Errorf("{}要在 0 到 {} 之间（0 表示不限）", label, max);
  return Ok();
}

}  // namespace

const std::vector<Template>& Templates() {
  // Built once on the first call and never deleted, so references handed out stay valid even
  // during static destruction at exit.
  static const auto* table = new std::vector<Template>{
      {"time", "改时间、查时间",
       "time set day|night|noon|midnight；time query daytime|gametime|day", "只允许这些值", true,
       "改时间"},
      {"weather", "改天气", "weather clear|rain|thunder [秒]", "秒数 ≤ 6000", true, "改天气"},
      {"tp", "传送自己", "tp <自己> <在线玩家>；tp <自己> x y z", "只能传送自己", true,
       "把你传送到别人身边或某个坐标"},
      {"effect", "给自己加状态效果", "effect give <自己> <效果> [秒] [等级]；effect clear <自己>",
       "秒 ≤ 600，等级 ≤ 4", true, "给你加或清除状态效果"},
      {"spawnpoint", "设出生点", "spawnpoint <自己>", "只能设自己的，设在现在站的地方", true,
       "把你的出生点设在你现在的位置"},
      {"locate", "找结构和生物群系、看谁在线", "locate structure|biome <ID>；list", "只读", true,
       "找最近的结构和生物群系、看谁在线"},
      {"gamemode", "改自己的游戏模式", "gamemode survival|creative|adventure|spectator <自己>",
       "只能改自己的（含创造模式）", false, "改你的游戏模式"},
      {"give", "给自己物品", "give <自己> <物品> [数量]",
       "数量 ≤ 64；模组物品的 ID 没法提前校验，交给服务器报错", false, "给你物品"},
      {"difficulty", "改难度", "difficulty peaceful|easy|normal|hard", "影响所有人", false,
       "改难度（影响所有人）"},
      {"seed", "看种子", "seed", "只读", false, "看世界种子"},
  };
  return *table;
}

OrderedJson ToJson(const Template& t) {
  return OrderedJson{{"id", t.ID},
                     {"title", t.Title},
                     {"usage", t.Usage},
                     {"limit", t.Limit},
                     {"default", t.Default}};
}

Settings DefaultSettings() {
  Settings s;
  // The keys of Templates are exactly the table's ids. decodeSettings only accepts ids already
  // present here, so this map decides which ids a file may set.
  for (const Template& t : Templates()) s.Templates[t.ID] = t.Default;
  return s;
}

std::vector<std::string> Settings::Prefixes() const {
  std::vector<std::string> out{Prefix};
  out.insert(out.end(), Aliases.begin(), Aliases.end());
  return out;
}

bool Settings::Authorized(std::string_view player) const {
  return std::any_of(Allowed.begin(), Allowed.end(),
                     [&](const std::string& a) { return EqualFold(a, player); });
}

chatai::Rules Settings::Rules() const {
  chatai::Rules r{.Prefixes = Prefixes(), .LooseNames = Loose, .AnyThread = AnyThread};
  // A pattern that fails to compile leaves the rules without one instead of failing. Recognition
  // then uses only the prefixes and the name rules.
  if (auto re = compilePattern(Pattern)) r.Pattern = *re;
  return r;
}

OrderedJson ToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["prefix"] = s.Prefix;
  j["aliases"] = s.Aliases;
  j["allowed"] = s.Allowed;
  j["templates"] = OrderedJson::object();
  for (const auto& [id, on] : s.Templates) j["templates"][id] = on;
  j["cooldown"] = s.Cooldown;
  j["perPlayer"] = s.PerPlayer;
  j["perServer"] = s.PerServer;
  j["budget"] = s.Budget;
  j["looseNames"] = s.Loose;
  j["anyThread"] = s.AnyThread;
  // An empty pattern is omitted rather than written as an empty string.
  if (!s.Pattern.empty()) j["pattern"] = s.Pattern;
  return j;
}

Status checkPrefix(std::string_view text) {
  const std::u32string r = Decode(text);
  // Length is counted in decoded runes, not bytes. "@AI" counts 3, and sixteen CJK characters (48
  // bytes) still pass.
  if (r.empty() || r.size() > 16) return Errorf("前缀要 1–16 个字：{}", quote(text));
  for (char32_t c : r) {
    if (forbiddenInPrefix(c)) {
      return Errorf("前缀「{}」里有不能用的字符（空格、/、、、冒号、逗号、< > \" \\ §）", text);
    }
  }
  return Ok();
}

Result<Settings> Apply(const Patch& p, const Settings& current) {
  // All changes go to this copy. Every error return discards it, so a patch is applied wholly or
  // not at all.
  Settings s = current;
  if (p.enabled) s.Enabled = *p.enabled;
  if (p.prefix) {
    // Trimming happens before the check, so surrounding spaces do not trip the no-whitespace rule.
    std::string prefix(util::TrimSpace(*p.prefix));
    if (Status st = checkPrefix(prefix); !st) return st.error();
    s.Prefix = std::move(prefix);
  }
  if (p.aliases) {
    std::vector<std::string> kept;
    for (const std::string& raw : *p.aliases) {
      std::string a(util::TrimSpace(raw));
      // Blank or all-space aliases are dropped silently instead of rejected.
      if (a.empty()) continue;
      if (Status st = checkPrefix(a); !st) {
        std::string_view msg = st.error().message();
        // Reuses the prefix error's text with its leading word removed, so the same message reads
        // as one about the alias.
        if (msg.starts_with("前缀")) msg.remove_prefix(std::string_view("前缀").size());
        return Error("别名" + std::string(msg));
      }
      // Duplicates are matched ignoring letter case, and the first spelling given is kept.
      bool dup = std::any_of(kept.begin(), kept.end(),
                             [&](const std::string& k) { return EqualFold(k, a); });
      if (!dup) kept.push_back(std::move(a));
    }
    // The count is taken after blanks and duplicates are removed. Ten entries with two case-only
    // duplicates therefore pass.
    if (kept.size() > kMaxAliases) return Error("别名最多 8 个");
    s.Aliases = std::move(kept);
  }
  if (p.allowed) {
    std::vector<std::string> kept;
    for (const std::string& raw : *p.allowed) {
      std::string name(util::TrimSpace(raw));
      // validSender returns an empty string for an acceptable name; any other text is the reason
      // shown to the user.
      if (std::string why = validSender(name, false); !why.empty()) {
        return Errorf("「{}」不能授权：{}", name, why);
      }
      bool dup = std::any_of(kept.begin(), kept.end(),
                             [&](const std::string& k) { return util::EqualFoldASCII(k, name); });
      if (!dup) kept.push_back(std::move(name));
    }
    if (kept.size() > kMaxAllowed) return Error("能执行命令的玩家最多 200 个");
    // Names are ordered ignoring ASCII case: "bob", "Alice" becomes "Alice", "bob".
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
      return util::ToLowerASCII(a) < util::ToLowerASCII(b);
    });
    s.Allowed = std::move(kept);
  }
  if (p.templates) {
    for (const auto& entry : *p.templates) {
      const std::string& id = entry.first;
      // An unknown id rejects the whole patch. Template ids absent from the patch keep their
      // current value.
      bool known = std::any_of(Templates().begin(), Templates().end(),
                               [&](const Template& t) { return t.ID == id; });
      if (!known) return Errorf("没有这个命令模板：{}", id);
      s.Templates[id] = entry.second;
    }
  }
  // Holds a reference into p and a pointer into s, so it is only valid inside this loop.
  struct Limit {
    const std::optional<int64_t>& value;
    int64_t max;
    std::string_view label;
    int64_t* field;
    unsigned bit;
  };
  // Setting a limit marks its custom bit even when the value equals the default. It then stays
  // fixed if the defaults change later, which is how the file version rule tells set limits from
  // untouched ones.
  for (const Limit& l :
       {Limit{p.cooldown, 3600, "冷却", &s.Cooldown, kCustomCooldown},
        Limit{p.perPlayer, 100000, "每人每天的次数", &s.PerPlayer, kCustomPerPlayer},
        Limit{p.perServer, 1000000, "全服每天的次数", &s.PerServer, kCustomPerServer}}) {
    if (!l.value) continue;
    if (Status st = checkRange(*l.value, l.max, l.label); !st) return st.error();
    *l.field = *l.value;
    s.custom |= l.bit;
  }
  if (p.budget) {
    // Checked separately from the loop above, but with the same 0-to-maximum rule and the same
    // custom bit marking.
    if (*p.budget < 0 || *p.budget > kMaxBudget) {
      return Error("全服每天的 token 要在 0 到 1000 亿之间（0 表示不限）");
    }
    s.Budget = *p.budget;
    s.custom |= kCustomBudget;
  }
  if (p.looseNames) s.Loose = *p.looseNames;
  if (p.anyThread) s.AnyThread = *p.anyThread;
  if (p.pattern) {
    std::string pattern(util::TrimSpace(*p.pattern));
    // The limit counts runes of the trimmed text. The pattern must also compile, and the compile
    // error is returned as is.
    if (util::RuneCount(pattern) > kMaxPatternChars) return Error("自定义正则最多 500 个字");
    if (auto re = compilePattern(pattern); !re) return re.error();
    s.Pattern = std::move(pattern);
  }
  return s;
}

}  // namespace th::chatai
