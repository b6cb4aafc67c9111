// Rules 1 to 6: problems that come from the mods of a server (missing dependencies,
// client-only mods, jars for another loader, duplicates, declared incompatibilities and
// failed mixins). They read the messages of the Forge, NeoForge and Fabric loaders and of
// plugin servers; none sets a severity, so every finding is an "error".
#include <fmt/format.h>

#include "diag/patterns.h"
#include "diag/rules.h"
#include "util/text.h"

namespace th::diag {

namespace {

// Detects mod-level causes of a failed start from the prepared log lines, with one rule per
// problem, each returning at most one Finding. Some rules walk all lines while tracking which
// loader list section they are in (missing dependencies, duplicates, incompatibilities). Others
// start from ruleCtx::find hits and look at nearby lines, stack frames and the known mods to name
// jars and mod IDs. Every list in a finding passes through uniq, so empty lookups and repeats drop
// out. ruleMissingDeps and ruleIncompatible share the loaderEntry pattern and divide its entries
// by the header above them.
constexpr std::string_view kMissing = "[MISSING]";
constexpr std::string_view kAnyVersion = "任意版本";
constexpr std::string_view kDisableFix = "把它禁用（改名成 .jar.disabled）";

// One missing or wrong-version dependency.
struct miss {
  // dep is the required mod and by the one requiring it; want is the version range, with
  // kAnyVersion when unstated; have is the installed version, or kMissing or "" when nothing is
  // installed.
  std::string dep, by, want, have;
};

// A leading tab or space marks a continuation line of a loader's list; an empty line does not
// count as indented.
bool indented(std::string_view t) { return !t.empty() && (t[0] == '\t' || t[0] == ' '); }

std::string trimCommas(std::string_view s) {
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return std::string(s);
}

std::string missDetail(const miss& m) {
  // Three cases: not installed; installed with a known wanted range; or installed with no range
  // given, where the detail suggests an update.
  if (m.have.empty() || m.have == kMissing) {
    return fmt::format("{} 需要 {}（版本 {}），但没有装", m.by, m.dep,
                       m.want.empty() ? kAnyVersion : std::string_view(m.want));
  }
  if (!m.want.empty()) {
    return fmt::format("{} 需要 {}（版本 {}），装的是 {}，版本不对", m.by, m.dep, m.want, m.have);
  }
  return fmt::format(
      "{} 需要 {}，装的是 {}，加载器认为版本不对（这个模组没写清要哪一版，一般是要更新的 {}）",
      m.by, m.dep, m.have, m.dep);
}

// A client class that only PlayerEngine's mixins ask for, on a server where the mixin
// target is simply missing: harmless, not a client-only mod.
bool harmlessMixinTarget(const ruleCtx& c, size_t h, std::string_view cls) {
  // Only classes under net/minecraft/client/ qualify, and one of the next five lines must name
  // that class, in dotted form, as a missing target of that one mixin config.
  if (!cls.starts_with("net/minecraft/client/")) return false;
  const std::string want = dotted(cls);
  for (size_t i = h + 1; i <= h + 5 && i < c.lines.size(); ++i) {
    auto g = match(Pats().missingMixinTarget, c.at(i));
    if (g && (*g)[1] == want && (*g)[2] == "playerengine.mixins.json") return true;
  }
  return false;
}

// The jar of the first stack frame below `h` whose class is not the game's or a
// framework's; "" when none settles it.
std::string stackFile(const ruleCtx& c, size_t h) {
  const Patterns& p = Pats();
  // Looks at most 79 lines below h and skips frames of framework classes. The first other frame
  // decides: its jar if that is not a framework jar, otherwise FindClass on its class, or "" when
  // FindClass is unset.
  for (size_t i = h + 1; i <= h + 79 && i < c.lines.size(); ++i) {
    auto g = match(p.stackFrame, c.at(i));
    if (!g || has(p.frameworkClass, (*g)[1])) continue;
    std::string jar = baseName((*g)[2]);
    if (!jar.empty() && !has(p.frameworkJar, jar)) return jar;
    return c.in.FindClass ? c.in.FindClass(g->str(1)) : "";
  }
  return "";
}

// The mod id named on `h` or one of the 19 lines above it; "" when none.
std::string nearModID(const ruleCtx& c, size_t h) {
  // k <= h stops at the first line; firstOf(3) takes the first of groups 1 to 3 that matched.
  for (size_t k = 0; k <= 19 && k <= h; ++k) {
    if (auto g = match(Pats().modIdNear, c.at(h - k))) return g->firstOf(3);
  }
  return "";
}

}  // namespace

std::optional<Finding> ruleMissingDeps(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<miss> recs;
  std::vector<std::string> keys;
  std::vector<size_t> noted;
  std::string section;
  // Every recorded line is kept as evidence, but a record with the same "by→dep" key as an earlier
  // one is dropped.
  auto record = [&](miss m, size_t i) {
    noted.push_back(i);
    std::string key = m.by + "→" + m.dep;
    if (contains(keys, key)) return;
    keys.push_back(std::move(key));
    recs.push_back(std::move(m));
  };
  for (size_t i = 0; i < c.lines.size(); ++i) {
    if (c.lines[i].skip) continue;
    const std::string& t = c.at(i);
    // section records which loader list the following indented entries belong to; a non-empty,
    // unindented line of any other kind ends it.
    if (has(p.depHeader, t)) {
      noted.push_back(i);
      section = "deps";
    } else if (has(p.incompHeader, t)) {
      section = "incomp";
    } else if (auto g = match(p.loaderEntry, t)) {
      // Entries under an incompatibility header are left to ruleIncompatible.
      if (section != "incomp") record({g->str(1), g->str(2), g->str(3), g->str(4)}, i);
    } else if (auto g = match(p.oneLineReq, t)) {
      std::string want = g->str(3).empty() ? std::string(kAnyVersion) : g->str(3);
      // The dependency comes from group 4, or from group 5 when 4 is empty, and the requirer from
      // group 2. An unstated version becomes kAnyVersion, and the dependency is taken as not
      // installed.
      record({(*g)[4].empty() ? g->str(5) : g->str(4), g->str(2), want, std::string(kMissing)}, i);
    } else if (auto g = match(p.reqWithFollow, t);
               g && t.find("is incompatible") == std::string::npos) {
      // Lines containing "is incompatible" are excluded above. A match counts only when the next
      // line names the same dependency; that line gives the installed version, with trailing
      // commas cut and "not installed" mapped to kMissing.
      if (i + 1 >= c.lines.size()) continue;
      auto f = match(p.followUp, c.at(i + 1));
      if (!f || (*f)[1] != (*g)[2]) continue;
      std::string have = trimCommas((*f)[2]);
      if (have == "not installed") have = kMissing;
      record({g->str(2), g->str(1), std::string(util::TrimSpace((*g)[3])), have}, i);
    } else if (!t.empty() && !indented(t)) {
      section.clear();
    }
  }
  if (recs.empty()) return std::nullopt;

  Finding f{.Rule = "missing-deps", .Title = "缺少前置模组", .Evidence = c.evidence(noted)};
  std::vector<std::string> deps;
  for (const auto& m : recs) {
    f.Mods.push_back(m.dep);
    f.Mods.push_back(m.by);
    f.Files.push_back(c.modFile(m.by));
    f.Details.push_back(missDetail(m));
    deps.push_back(m.dep);
  }
  f.Mods = uniq(f.Mods);
  f.Files = uniq(f.Files);
  f.Summary = "少装了前置模组，或者前置的版本不对：" + join(uniq(deps), "、");
  f.Fixes = {
      "按模组 ID 去 Modrinth 搜这个前置（选和服务器一样的加载器和 MC 版本），装进 mods 文件夹",
      "版本不对的，换成满足版本范围的那一版", "好友的客户端也要装同样的前置"};
  return f;
}

std::optional<Finding> ruleClientOnly(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> left;
  std::vector<std::string> classes;
  for (size_t h : c.find(p.invalidDist)) {
    std::string cls = match(p.invalidDist, c.at(h))->str(1);
    if (harmlessMixinTarget(c, h, cls)) continue;
    left.push_back(h);
    classes.push_back(std::move(cls));
  }
  if (left.empty()) return std::nullopt;
  // The summary names only the first class that was not filtered out as harmless.
  const std::string& cls = classes.front();

  std::vector<std::string> files, ids;
  for (size_t h : left) files.push_back(stackFile(c, h));
  for (size_t h : left) ids.push_back(nearModID(c, h));
  // Classes outside the game's own packages can be looked up directly through FindClass.
  if (!cls.starts_with("net/minecraft/") && !cls.starts_with("com/mojang/") && c.in.FindClass) {
    files.push_back(c.in.FindClass(cls));
  }
  for (const auto& id : ids) {
    if (!id.empty()) files.push_back(c.modFile(id));
  }

  Finding f{.Rule = "client-only",
            .Title = "客户端模组放进了服务端",
            .Evidence = c.evidence(left),
            .Mods = uniq(ids),
            .Files = uniq(files)};
  // Names jars when any were found, otherwise mod IDs, otherwise a generic phrase.
  std::string who = !f.Files.empty()  ? join(f.Files, "、")
                    : !f.Mods.empty() ? join(f.Mods, "、")
                                      : "某个模组";
  f.Summary = fmt::format(
      "{} 只能装在客户端（小地图、界面美化、光影一类），服务端加载它时用到了客户端才有的类 {}", who,
      dotted(cls));
  f.Fixes = {"把这个模组从服务端禁用（mods 文件夹里改名成 .jar.disabled），客户端照常装着就行"};
  // The hint for finding the jar by hand is added only when no file was identified.
  if (f.Files.empty()) {
    f.Fixes.push_back(
        "认不出是哪个 jar：看报错下面的堆栈，第一个不是 net.minecraft、net.neoforged、"
        "net.minecraftforge 开头的类属于哪个模组");
  }
  return f;
}

std::optional<Finding> ruleWrongLoader(const ruleCtx& c) {
  const Patterns& p = Pats();
  const std::string loader = c.loaderName();
  std::vector<std::string> files, details;
  std::vector<size_t> noted;
  for (size_t i : c.find(p.loaderMismatch)) {
    auto g = match(p.loaderMismatch, c.at(i));
    // Quotes are stripped from both ends of the captured name before its base name is taken; group
    // 2 then picks one of three wordings by substring.
    std::string_view name = (*g)[1];
    while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
    std::string file = baseName(name);
    std::string_view what = (*g)[2];
    if (what.find("Fabric") != std::string_view::npos) {
      details.push_back(file + " 是 Fabric 模组，" + loader + " 加载不了");
    } else if (what.find("Bukkit") != std::string_view::npos) {
      details.push_back(file + " 是插件（Bukkit / Spigot / Paper 用的），不是模组");
    } else {
      details.push_back(file + " 是给 Forge（或旧版 NeoForge）的，NeoForge 加载不了");
    }
    files.push_back(std::move(file));
    noted.push_back(i);
  }
  for (size_t h : c.find(p.pluginLoadFailure)) {
    bool descriptor = false;
    // A load failure counts only when a plugin-descriptor message appears on that line or within
    // the next three.
    for (size_t i = h; i <= h + 3 && i < c.lines.size(); ++i) {
      descriptor = descriptor || has(p.pluginDescriptor, c.at(i));
    }
    if (!descriptor) continue;
    std::string file = baseName((*match(p.pluginLoadFailure, c.at(h)))[1]);
    details.push_back(file + " 不是插件（多半是模组），插件服加载不了");
    files.push_back(std::move(file));
    noted.push_back(h);
  }
  if (files.empty()) return std::nullopt;

  Finding f{.Rule = "wrong-loader",
            .Title = "装错加载器",
            .Details = uniq(details),
            .Evidence = c.evidence(noted),
            .Files = uniq(files)};
  f.Summary =
      fmt::format("有 {} 个文件是给别的加载器用的：{}", f.Files.size(), join(f.Files, "、"));
  f.Fixes = {std::string(kDisableFix),
             loader == "插件服"
                 ? "模组要在模组服（NeoForge / Forge / Fabric）上用；插件服只能装插件"
                 : "到 Modrinth 找这个模组的 " + loader + " 版本（同一个 MC 版本）"};
  return f;
}

std::optional<Finding> ruleDuplicate(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<std::string> mods, files, details;
  std::vector<size_t> noted;
  // entry records whether any entry line matched, so a header with no entries under it reports
  // nothing.
  bool entry = false;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    if (c.lines[i].skip) continue;
    const std::string& t = c.at(i);
    if (has(p.dupHeader, t)) {
      noted.push_back(i);
      continue;
    }
    auto g = match(p.dupEntry, t);
    // Falls back to the older message form when the current form does not match.
    if (!g) g = match(p.dupEntryOld, t);
    if (!g) continue;
    entry = true;
    noted.push_back(i);
    mods.push_back(g->str(1));
    std::vector<std::string> jars;
    // Group 2 is a comma-separated list of paths, and each one becomes a trimmed base name.
    for (const auto& piece : util::Split((*g)[2], ",")) {
      jars.push_back(baseName(util::TrimSpace(piece)));
    }
    files.insert(files.end(), jars.begin(), jars.end());
    details.push_back(fmt::format("{} 装了不止一份：{}", g->str(1), join(jars, "、")));
  }
  if (!entry) return std::nullopt;

  Finding f{.Rule = "duplicate-mods",
            .Title = "重复模组",
            .Details = uniq(details),
            .Evidence = c.evidence(noted),
            .Mods = uniq(mods),
            .Files = uniq(files)};
  f.Summary = "同一个模组装了两份（多半是更新时旧版没删）：" + join(f.Mods, "、");
  f.Fixes = {"每个模组只留版本新的那一份，旧的禁用（改名成 .jar.disabled）或删掉"};
  return f;
}

std::optional<Finding> ruleIncompatible(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<std::string> mods, details;
  std::vector<size_t> noted;
  // inside is set by an incompatibility header and cleared by a dependency header or an unindented
  // line. Loader entries count only while inside, but single-line declarations count anywhere.
  bool inside = false;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    if (c.lines[i].skip) continue;
    const std::string& t = c.at(i);
    if (has(p.incompHeader, t)) {
      noted.push_back(i);
      inside = true;
    } else if (has(p.depHeader, t)) {
      inside = false;
    } else if (auto g = match(p.incompDecl, t)) {
      noted.push_back(i);
      mods.push_back(g->str(1));
      mods.push_back(g->str(2));
      details.push_back(fmt::format("{} 声明和 {} 不兼容", (*g)[1], (*g)[2]));
    } else if (auto e = inside ? match(p.loaderEntry, t) : std::nullopt) {
      // In a loader entry, group 2 is the declaring mod and group 1 the other one, the reverse of
      // the declaration line's order.
      noted.push_back(i);
      mods.push_back(e->str(2));
      mods.push_back(e->str(1));
      details.push_back(fmt::format("{} 声明和 {}（{}）不兼容", (*e)[2], (*e)[1], (*e)[4]));
    } else {
      inside = inside && indented(t);
    }
  }
  if (details.empty()) return std::nullopt;

  Finding f{.Rule = "incompatible-mods",
            .Title = "模组之间声明不兼容",
            .Details = uniq(details),
            .Evidence = c.evidence(noted),
            .Mods = uniq(mods)};
  f.Summary = "有模组声明了不能和另一个模组一起装：" + join(f.Details, "；");
  f.Fixes = {"两个里面留一个：想留哪个由你决定，另一个禁用（改名成 .jar.disabled）"};
  std::vector<std::string> files;
  for (const auto& m : f.Mods) files.push_back(c.modFile(m));
  f.Files = uniq(files);
  return f;
}

std::optional<Finding> ruleMixin(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> hits = c.find(p.mixinFailure);
  if (hits.empty()) return std::nullopt;

  std::vector<std::string> names, classes;
  for (size_t h : hits) {
    // Config names are searched on the failing line and the two after it, and every occurrence on
    // a line counts.
    for (size_t i = h; i <= h + 2 && i < c.lines.size(); ++i) {
      for (const auto& g : matchAll(p.mixinConfig, c.at(i))) names.push_back(g.firstOf(3));
    }
    if (auto g = match(p.mixinClass, c.at(h))) classes.push_back(g->str(1));
  }
  Finding f{.Rule = "mixin", .Title = "Mixin 冲突", .Evidence = c.evidence(hits)};
  std::vector<std::string> mods, files;
  for (const auto& name : uniq(names)) {
    auto [id, file] = c.modByMixin(name);
    if (id.empty()) {
      // When no mod owns the config, its name up to the first dot serves as the mod ID, e.g.
      // "foo.mixins.json" gives "foo".
      id = name.substr(0, name.find('.'));
      file = c.modFile(id);
    }
    f.Details.push_back(fmt::format("mixin 配置 {} 属于 {}", name, id));
    mods.push_back(std::move(id));
    files.push_back(std::move(file));
  }
  f.Mods = uniq(mods);
  f.Files = uniq(files);
  f.Summary = f.Mods.empty()
                  ? "有模组修改游戏代码时失败了（Mixin 冲突）"
                  : "模组修改游戏代码时失败了（Mixin 冲突），出问题的是：" + join(f.Mods, "、");
  // The class detail comes after the per-config details.
  if (!classes.empty()) f.Details.push_back("出错的 mixin 类：" + join(uniq(classes), "、"));
  f.Fixes = {"先把这个模组更新到最新版（同一个 MC 版本）",
             "还不行就和最近新装的、同类功能的模组二选一，禁用其中一个"};
  return f;
}

}  // namespace th::diag
