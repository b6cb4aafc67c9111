// Rules 7 to 13: problems of the server's environment rather than of single mods (Java
// version and JVM options, the port, memory, the watchdog, the EULA, players whose client
// does not fit, broken configuration files). Only the client-mismatch rule sets a
// severity ("warn").
#include <fmt/format.h>

#include "diag/patterns.h"
#include "diag/rules.h"
#include "util/text.h"

namespace th::diag {

namespace {

// The page the game's own eula.txt points to.
constexpr std::string_view kEULAPage = "https://aka.ms/MinecraftEULA";

// Checks the prepared log for environment problems: each public rule returns at most one Finding,
// built from ruleCtx::find hits and the Input values (port, memory sizes). ruleJava tries four
// checks in order and keeps the first result. The other rules combine several patterns, read
// values from the matched lines or their neighbours, and use generic wording when a value is
// missing. concat joins hit lists so that evidence lists the first list's lines before the
// second's.
std::vector<size_t> concat(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::optional<Finding> javaClassVersion(const ruleCtx& c) {
  std::vector<size_t> at = c.find(Pats().classVersion);
  if (at.empty()) return std::nullopt;
  auto g = match(Pats().classVersion, c.at(at.front()));
  // Groups 2 and 3 are read as class-file major versions; subtracting 44 gives the Java release,
  // e.g. 65 gives 21 and 61 gives 17.
  const int64_t need = number((*g)[2]) - 44, have = number((*g)[3]) - 44;
  return Finding{
      .Rule = "java-version",
      .Title = "Java 版本不对",
      .Summary =
          fmt::format("{} 要 Java {} 或更新，现在用的是 Java {}", dotted((*g)[1]), need, have),
      .Fixes = {fmt::format("给这台服务器换成 Java {}（Tarnhold 可以自动下载便携版）", need)},
      .Evidence = c.evidence(at)};
}

std::optional<Finding> javaOldForge(const ruleCtx& c) {
  std::vector<size_t> at = c.find(Pats().oldForgeCast);
  if (at.empty()) return std::nullopt;
  return Finding{.Rule = "java-version",
                 .Title = "Java 版本不对",
                 .Summary = "老版本的 Forge（1.16.5 及更早）只能用 Java 8，现在用的 Java 太新了",
                 .Fixes = {"给这台服务器换成 Java 8"},
                 .Evidence = c.evidence(at)};
}

std::optional<Finding> javaMissingFeature(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> at = c.find(p.missingFeature);
  if (at.empty()) return std::nullopt;
  Finding f{.Rule = "java-version", .Title = "Java 版本不对", .Evidence = c.evidence(at)};
  std::string requirement;
  // Each hit names a mod on its own line. When the following line explains the requirement, it
  // adds a detail, and the last such explanation sets the wording of the fix.
  for (size_t i : at) {
    f.Mods.push_back(match(p.missingFeature, c.at(i))->str(1));
    if (i + 1 >= c.lines.size()) continue;
    if (auto e = match(p.featureExplain, c.at(i + 1))) {
      f.Details.push_back(fmt::format("要求 {}，现在是 {}", (*e)[1], (*e)[2]));
      requirement = e->str(1);
    }
  }
  f.Mods = uniq(f.Mods);
  f.Summary =
      "模组声明了运行环境的要求（多半是 Java 版本），现在的环境不满足：" + join(f.Mods, "、");
  f.Fixes = {requirement.empty() ? "按要求给这台服务器换 Java（Tarnhold 可以自动下载便携版）"
                                 : fmt::format("给这台服务器换成满足 {} 的 Java", requirement)};
  return f;
}

std::optional<Finding> javaBadOption(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> opts = c.find(p.badOption), fails = c.find(p.noJVM);
  // Needs both an unrecognized-option line and a failed-JVM line; an unknown option alone reports
  // nothing. Both captured groups of every option line go into the name list.
  if (opts.empty() || fails.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (size_t i : opts) {
    auto g = match(p.badOption, c.at(i));
    names.push_back(g->str(1));
    names.push_back(g->str(2));
  }
  return Finding{
      .Rule = "jvm-option",
      .Title = "JVM 参数不被支持",
      .Summary = "现在的 Java 不认识这些启动参数，Java 虚拟机没能启动：" + join(uniq(names), " "),
      .Fixes = {"在「内存 / 启动」里删掉这些 JVM 参数（或者换一个支持它们的 Java 版本）"},
      .Evidence = c.evidence(concat(opts, fails))};
}

// The player a disconnect line names: the name itself, or the name inside a printed
// game profile; "" for none.
std::string playerName(std::string_view who) {
  // A plain name comes back as is; a printed profile whose name is "<null>" or "null" gives "".
  if (who.find("GameProfile") == std::string_view::npos) return std::string(who);
  auto g = match(Pats().profile, who);
  if (!g || (*g)[1] == "<null>" || (*g)[1] == "null") return "";
  return g->str(1);
}

// The player of the nearest disconnect line at p, p-1 or p-2; "" when none.
std::string playerNear(const ruleCtx& c, size_t p) {
  // "k <= p" keeps p - k from wrapping below the first line.
  for (size_t k = 0; k <= 2 && k <= p; ++k) {
    if (auto g = match(Pats().disconnect, bodyOf(c.at(p - k)))) return playerName((*g)[1]);
  }
  return "";
}

}  // namespace

std::optional<Finding> ruleJava(const ruleCtx& c) {
  // The first check that finds something wins, so at most one Java finding is reported, and the
  // class-version check takes precedence.
  for (auto step : {javaClassVersion, javaOldForge, javaMissingFeature, javaBadOption}) {
    if (auto f = step(c)) return f;
  }
  return std::nullopt;
}

std::optional<Finding> rulePort(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> binds = c.find(p.bindFailure);
  if (binds.empty()) return std::nullopt;
  int64_t port = c.in.Port;
  // The configured port is replaced by the port from the last server-address line in the log;
  // skip-flagged lines are included here.
  for (const auto& l : c.lines) {
    if (auto g = match(p.serverAddress, l.text)) port = number((*g)[2]);
  }
  Finding f{.Rule = "port-in-use", .Title = "端口被占", .Evidence = c.evidence(binds)};
  std::string subject = "服务器的端口";
  // The last secondary-listener line decides which port is named and is put first in the evidence.
  for (size_t i : c.find(p.secondaryListener)) {
    subject = (*match(p.secondaryListener, c.at(i)))[1] == "query" ? "查询（query）端口"
                                                                   : "远程控制（RCON）端口";
    f.Evidence = c.evidence(concat({i}, binds));
  }
  constexpr std::string_view kWhy = "（可能是上次没关干净、开了两个，或者被别的程序占了）";
  // The port number is shown only for the main port, and only when it is positive.
  f.Summary = port > 0 && subject == "服务器的端口"
                  ? fmt::format("端口 {} 已经被占用了，服务器绑定不上{}", port, kWhy)
                  : subject + "已经被占用了" + std::string(kWhy);
  f.Fixes = {
      "查一下是哪个程序占着这个端口，关掉它",
      "或者在 server.properties 里把 server-port 改成别的（如 25566），好友连的时候也要换成新端口"};
  return f;
}

std::optional<Finding> ruleMemory(const ruleCtx& c) {
  const Patterns& p = Pats();
  // Failing to get the heap at JVM start means the maximum is too large for the machine, so this
  // suggests lowering it; it is checked before runtime out-of-memory errors.
  if (std::vector<size_t> at = c.find(p.heapAtStart); !at.empty()) {
    int64_t mb = c.suggestMB(false);
    return Finding{
        .Rule = "out-of-memory",
        .Title = "内存不够",
        .Summary = "最大内存设得太大，电脑上的可用内存不够，Java 虚拟机没能启动",
        .Fixes = {mb > 0
                      ? fmt::format("把最大内存降到 {} MB 左右（现在是 {} MB，本机可用约 {} MB）",
                                    mb, c.in.XmxMB, c.in.AvailMB)
                      : "在「内存 / 启动」里把最大内存调小，比本机可用内存少 1–2 GB",
                  "关掉占内存的程序（浏览器、游戏客户端）再启动"},
        .Evidence = c.evidence(at)};
  }
  std::vector<size_t> at = c.find(p.outOfMemory);
  if (at.empty()) return std::nullopt;
  // The kind captured from the first out-of-memory line picks the advice.
  const std::string kind = match(p.outOfMemory, c.at(at.front()))->str(1);
  Finding f{.Rule = "out-of-memory", .Title = "内存不够", .Evidence = c.evidence(at)};
  if (kind == "Metaspace") {
    f.Summary = "类元数据空间（Metaspace）用完了：模组太多，或者 JVM 参数里给 Metaspace 设了上限";
    f.Fixes = {"在「内存 / 启动」里去掉 -XX:MaxMetaspaceSize 这类限制", "同时适当调高最大内存"};
    return f;
  }
  // Running out of anything but Metaspace suggests raising the maximum, based on total RAM rather
  // than free memory.
  int64_t mb = c.suggestMB(true);
  f.Summary = fmt::format("服务器运行中内存用完了（{}），最大内存设得太小", kind);
  f.Fixes = {mb > 0 ? fmt::format("把最大内存调到 {} MB（现在是 {} MB，本机共 {} MB）", mb,
                                  c.in.XmxMB, c.in.RAMMB)
                    : "在「内存 / 启动」里调高最大内存（模组服一般 6–8 GB）",
             "装了很多模组或者在跑大范围地形生成的话，再预留一些"};
  return f;
}

std::optional<Finding> ruleWatchdog(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> slow = c.find(p.slowTick);
  std::vector<size_t> at = concat(slow, c.find(p.forcedStop));
  if (at.empty()) return std::nullopt;
  // Seconds come from the last slow-tick line; with only forced-stop lines, the summary gives no
  // number.
  std::string seconds = slow.empty() ? "" : match(p.slowTick, c.at(slow.back()))->str(1);
  return Finding{
      .Rule = "watchdog",
      .Title = "卡死被看门狗关掉",
      .Summary =
          seconds.empty()
              ? "服务器卡住太久，看门狗认为它死机了，把服务器强制关掉了"
              : fmt::format("服务器的一次 tick 卡了 {} 秒，看门狗认为它死机了，把服务器强制关掉了",
                            seconds),
      .Fixes = {"看崩溃报告里「Server thread」的堆栈，找出卡住主线程的模组，更新或禁用它",
                "生成新地形太重时，可以先预生成区块，或减小视距（view-distance）",
                "最后的办法：在 server.properties 里把 max-tick-time 设成 "
                "-1（关掉看门狗；卡住时不会自动重启）"},
      .Evidence = c.evidence(at)};
}

std::optional<Finding> ruleEULA(const ruleCtx& c) {
  std::vector<size_t> at = c.find(Pats().eula);
  if (at.empty()) return std::nullopt;
  return Finding{
      .Rule = "eula",
      .Title = "没同意 EULA",
      .Summary = "服务器要求先同意 Minecraft EULA（最终用户许可协议）才能运行",
      .Fixes = {fmt::format("请阅读 {} ；若同意协议，请手动将服务器文件夹下 eula.txt 中的 "
                            "eula=false 改为 eula=true 后重新启动",
                            kEULAPage),
                "这一步只能由你自己决定，AI 不能替你同意"},
      .Evidence = c.evidence(at)};
}

std::optional<Finding> ruleClientMismatch(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> noted;
  std::vector<std::string> mods, details, players;
  // Players are looked up near channel, unmodded-client and mod-list lines, but not near
  // voice-version lines; lookups that find nobody give "", which uniq drops.
  auto lookup = [&](size_t i) { players.push_back(playerNear(c, i)); };
  for (size_t i : c.find(p.channelFailure)) {
    auto g = match(p.channelFailure, c.at(i));
    noted.push_back(i);
    mods.push_back(g->str(1));
    details.push_back(fmt::format("{}：{}", (*g)[1], util::TrimSpace((*g)[2])));
    lookup(i);
  }
  for (size_t i : c.find(p.unmoddedClient)) {
    noted.push_back(i);
    details.push_back("有人用没装加载器的原版客户端连了模组服");
    lookup(i);
  }
  for (size_t i : c.find(p.voiceVersions)) {
    auto g = match(p.voiceVersions, c.at(i));
    noted.push_back(i);
    mods.push_back("voicechat");
    details.push_back(fmt::format("Simple Voice Chat 的版本对不上（服务端兼容号 {}，客户端 {}）",
                                  (*g)[1], (*g)[2]));
  }
  for (size_t i : c.find(p.modListMismatch)) {
    noted.push_back(i);
    details.push_back("客户端和服务端装的模组对不上");
    lookup(i);
  }
  // Any one of the four message kinds is enough for a finding.
  if (noted.empty()) return std::nullopt;

  // Severity "warn" means this does not count as an error, so Analyze may still add the crash
  // finding beside it.
  Finding f{.Rule = "client-mismatch",
            .Title = "好友进不来（模组对不上）",
            .Details = uniq(details),
            .Evidence = c.evidence(noted),
            .Mods = uniq(mods),
            .Severity = "warn"};
  players = uniq(players);
  f.Summary = (players.empty() ? std::string("有好友") : join(players, "、")) +
              "连服时因为客户端和服务端的模组对不上被断开了";
  f.Fixes = {"让好友把整合包（或模组）更新到和服务端一致，加载器也要一样（NeoForge / Forge）",
             "服务端最近加了模组的，把新模组也发给好友装上"};
  if (contains(f.Mods, "voicechat")) {
    f.Fixes.push_back("Simple Voice Chat：服务端和每个人的客户端要装兼容号一样的版本");
  }
  return f;
}

std::optional<Finding> ruleBrokenConfig(const ruleCtx& c) {
  const Patterns& p = Pats();
  std::vector<size_t> at = concat(c.find(p.configLoadFailure), c.find(p.configParse));
  if (at.empty()) return std::nullopt;
  std::vector<std::string> mods, paths;
  for (size_t i : at) {
    const std::string& t = c.at(i);
    auto g = match(p.configLoadFailure, t);
    if (g && !(*g)[3].empty()) mods.push_back(g->str(3));
    // A path from configPath is preferred, with backslashes turned into slashes. Otherwise the
    // first non-empty of groups 1, 4 and 5 from the load-failure match gives a base name, and a
    // line matching neither adds no path.
    if (auto path = match(p.configPath, t)) {
      paths.push_back(toSlash((*path)[1]));
    } else if (g) {
      paths.push_back(baseName(!(*g)[1].empty() ? (*g)[1] : !(*g)[4].empty() ? (*g)[4] : (*g)[5]));
    }
  }
  Finding f{.Rule = "broken-config",
            .Title = "配置文件被改坏",
            .Details = uniq(paths),
            .Evidence = c.evidence(at),
            .Mods = uniq(mods)};
  f.Summary = f.Details.empty() ? "有模组的配置文件格式不对，读不进去"
                                : "模组的配置文件格式不对，读不进去：" + join(f.Details, "、");
  f.Fixes = {"先备份这个配置文件，再删掉它（或恢复默认），让模组下次启动时重新生成",
             "改过它的话，检查有没有少了引号、括号或等号"};
  return f;
}

}  // namespace th::diag
