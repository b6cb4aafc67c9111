/*
 * Inspects a server folder and proposes how to adopt it. scanServerDir collects launch candidates
 * from argument files and top-level jars, then ranks them with start-script hints and any earlier
 * settings (instance.json, else its .bak). It picks the front candidate and fills in heap, JVM
 * arguments, port, world, EULA, a name and notes for the user. Game versions a candidate lacks
 * fall back to the latest log, a vanilla jar, then the folder layout. AdoptScanJSON writes the
 * result with keys in a fixed order; the other functions are helpers and the error shown when no
 * server is found.
 */
#include "inst/adopt_scan.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>

#include "inst/create_files.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/start_scripts.h"
#include "mcsrc/registry.h"
#include "platform/canonical_path.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Read limit for logs/latest.log in mcFromLogs.
constexpr int64_t kLatestLogCap = 512 * 1024;
// Entries listed per layout folder in Highest.
constexpr int kLayoutEntries = 200;
// noServerErr examines at most 200 subfolders and names at most 5 of them.
constexpr int kNoServerSubdirs = 200;
constexpr int kNoServerNamed = 5;
// suggestName cuts longer names to this many runes.
constexpr size_t kNameRunes = 36;

// The highest entry name (by versionLess; the first listed at a tie) that passes `keep`
// and holds a dotted version.
std::string Highest(const std::string& dir,
                    const std::function<std::string(const DirEntry&)>& keep) {
  // A later entry replaces best only when strictly higher, so the first of equal ones wins; names
  // without a dotted version are skipped.
  std::string best;
  for (const DirEntry& e : listDir(dir, kLayoutEntries)) {
    std::string v = keep(e);
    if (v.empty() || firstVersionIn(v).empty()) continue;
    if (best.empty() || versionLess(best, v)) best = std::move(v);
  }
  return util::ToValidUTF8(best);
}

// The decimal value of a trimmed property; 0 when it is no number.
int64_t NumberOf(std::string_view text) {
  // E.g. " +25565 " gives 25565; "25565x", empty text or a value beyond int64 gives 0.
  text = util::TrimSpace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// Strips trailing dots and ASCII spaces only; leading ones stay.
std::string TrimDotsAndBlanks(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

// Stable insertion sort: the candidates' order is not a strict weak order (a candidate
// without a version ties with all), so each keeps its place unless it must move.
template <typename T, typename Less>
void InsertionSort(std::vector<T>& v, Less less) {
  // Equal or incomparable neighbours are never swapped, so list order is the tie-break.
  for (size_t i = 1; i < v.size(); ++i) {
    for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
}

}  // namespace

OrderedJson AdoptScanJSON(const AdoptScan& s) {
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : s.Targets) {
    targets.push_back({{"target", t.Target},
                       {"label", t.Label},
                       {"core", t.Core},
                       {"mc", t.MC},
                       {"build", t.Build},
                       {"javaMajor", t.JavaMajor}});
  }
  return OrderedJson{{"dir", s.Dir},
                     {"name", s.Name},
                     {"core", s.Core},
                     {"mc", s.MC},
                     {"build", s.Build},
                     {"launchTarget", s.LaunchTarget},
                     {"targets", std::move(targets)},
                     {"javaMajor", s.JavaMajor},
                     {"xmxMb", s.XmxMB},
                     {"extraJvm", s.ExtraJVM},
                     {"port", s.Port},
                     {"eula", s.EULA},
                     {"hasWorld", s.HasWorld},
                     {"managed", s.Managed},
                     {"notes", s.Notes}};
}

Result<AdoptScan> scanServerDir(const std::string& dir) {
  AdoptScan scan;
  scan.Dir = dir;
  Settings prev;
  // A readable instance.json, or else its .bak copy, marks the folder as managed before and
  // supplies the earlier choices.
  if (readSettings(dir, &prev) || readSettingsFile(fs::path(dir) / "instance.json.bak", &prev)) {
    scan.prev = std::move(prev);
    scan.Managed = true;
  }

  std::vector<adoptCand> cands = scanArgsTargets(dir);
  std::vector<adoptCand> jars = scanRootJars(dir);
  scriptHints hints = scanScripts(dir);

  // Lowercase target of the first forge candidate, used to pass a shim jar's script hints on.
  std::string forge_target;
  for (const auto& c : cands) {
    if (c.Core == "forge") {
      forge_target = util::ToLowerASCII(c.Target);
      break;
    }
  }
  std::string vanilla_mc;
  int64_t vanilla_java = 0;
  for (auto& j : jars) {
    // The first vanilla jar with a version sets the fallback version and its Java.
    if (vanilla_mc.empty() && j.Core == "vanilla" && !j.MC.empty()) {
      vanilla_mc = j.MC;
      vanilla_java = j.JavaMajor;
    }
    // When a forge argument target exists the shim jar is dropped from the list; without one it
    // stays a candidate.
    if (j.shim && !forge_target.empty()) {
      // The shim only starts the installed Forge: what a script says of it counts for
      // the argument file.
      std::string shim = util::ToLowerASCII(j.Target);
      if (hints.named.contains(shim)) {
        hints.named.insert(forge_target);
        auto heap = hints.heap_of.find(shim);
        if (heap != hints.heap_of.end() && heap->second > 0 &&
            !hints.heap_of.contains(forge_target)) {
          hints.heap_of[forge_target] = heap->second;
        }
      }
      continue;
    }
    cands.push_back(std::move(j));
  }
  // No argument target and no kept jar: the error names subfolders that look like servers.
  if (cands.empty()) return noServerErr(dir);

  // Order of trust: the latest log, then a vanilla jar, then the folder layout.
  const std::string fallback_mc = firstNonEmpty({mcFromLogs(dir), vanilla_mc, mcFromLayout(dir)});
  for (auto& c : cands) {
    if (mcsrc::KindOf(c.Core) != "proxy") {
      if (c.MC.empty()) c.MC = fallback_mc;
      // A vanilla jar's Java is borrowed only by a candidate of the same version.
      if (c.JavaMajor == 0 && !c.MC.empty() && c.MC == vanilla_mc) c.JavaMajor = vanilla_java;
    }
    // The earlier target (+200) outranks one a script names (+100); one that is both gets 300.
    if (hints.named.contains(util::ToLowerASCII(c.Target))) c.rank += 100;
    if (scan.prev && util::EqualFoldASCII(c.Target, scan.prev->LaunchTarget)) c.rank += 200;
  }
  // Higher rank first; at equal rank the newer version goes first, but only when both versions are
  // known and differ.
  InsertionSort(cands, [](const adoptCand& a, const adoptCand& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return !a.MC.empty() && !b.MC.empty() && a.MC != b.MC && versionLess(b.MC, a.MC);
  });

  adoptCand& chosen = cands.front();
  bool prev_applied = false;
  // Earlier settings override the chosen candidate only when it is the earlier target with a valid
  // core and a version; its scan note is then withheld.
  if (scan.prev && util::EqualFoldASCII(chosen.Target, scan.prev->LaunchTarget) &&
      mcsrc::ValidCore(scan.prev->Core) && !scan.prev->MC.empty()) {
    chosen.Core = scan.prev->Core;
    chosen.MC = scan.prev->MC;
    chosen.Build = scan.prev->Build;
    prev_applied = true;
  }
  // Every candidate is offered, the chosen one with any earlier settings applied.
  for (auto& c : cands) {
    c.Label = targetLabel(c);
    scan.Targets.push_back(c);
  }
  scan.LaunchTarget = chosen.Target;
  scan.Core = chosen.Core;
  scan.MC = chosen.MC;
  scan.Build = chosen.Build;
  scan.JavaMajor = chosen.JavaMajor;

  // Heap: an earlier setting of 512 MB or more wins, else the script hint; for an argument target,
  // user_jvm_args.txt's heap replaces the script hint.
  const bool heap_kept = scan.prev && scan.prev->XmxMB >= 512;
  scan.XmxMB = heap_kept ? scan.prev->XmxMB : hints.xmxFor(chosen.Target);
  if (scan.prev) scan.ExtraJVM = scan.prev->ExtraJVM;
  size_t carried = 0;
  int spaced = 0;
  if (scan.LaunchTarget.starts_with("args:")) {
    UserJVMArgs user = readUserJVMArgs(dir + "/user_jvm_args.txt");
    if (user.heap > 0 && !heap_kept) scan.XmxMB = user.heap;
    size_t before = scan.ExtraJVM.size();
    scan.ExtraJVM = mergeArgs(scan.ExtraJVM, user.args);
    // Counts only the arguments the merge added, so ones already in the earlier list are not
    // counted.
    carried = scan.ExtraJVM.size() - before;
    spaced = user.spaced;
  }

  // Proxies have no server.properties, world or EULA to read.
  if (mcsrc::KindOf(scan.Core) != "proxy") {
    std::string level = "world";
    if (auto props = LoadProps(fs::path(dir) / "server.properties")) {
      if (auto port = props->Get("server-port")) scan.Port = NumberOf(*port);
      if (auto name = props->Get("level-name"); name && !util::TrimSpace(*name).empty()) {
        level = std::string(util::TrimSpace(*name));
      }
    }
    const std::string world = util::CleanPath(dir + "/" + level);
    std::error_code ec;
    // A level-name of ".", or one leading outside the folder such as "../x", gives HasWorld false.
    scan.HasWorld = world != util::CleanPath(dir) && platform::PathWithin(world, dir) &&
                    fs::is_directory(world, ec);
    scan.EULA = EULAAccepted(dir);
  }
  scan.Name = suggestName(scan, dir);

  if (!chosen.note.empty() && !prev_applied) scan.Notes.push_back(chosen.note);
  if (scan.Core.empty()) {
    scan.Notes.push_back(
        "没认出这是哪种服务端，请选一个最接近的：插件服选 Paper，模组服按加载器选 Forge、NeoForge "
        "或 "
        "Fabric。");
  }
  if (scan.MC.empty()) scan.Notes.push_back("没认出版本，请手动填写。");
  if (cands.size() > 1) {
    scan.Notes.push_back(fmt::format(
        "这个文件夹里有 {} 个能启动的文件，已经选了最可能的那个，不对可以改。", cands.size()));
  }
  if (carried > 0) {
    scan.Notes.push_back(fmt::format("user_jvm_args.txt 里的 {} 个 JVM 参数会带过来。", carried));
  }
  if (spaced > 0) {
    scan.Notes.push_back(fmt::format(
        "user_jvm_args.txt 里有 {} 个带空格的 JVM 参数带不过来。需要的话，接管后对照 {} 手动补上。",
        spaced, "user_jvm_args.before-tarnhold.txt"));
  }
  // With earlier settings the script's other options are not mentioned.
  if (hints.other_options && !scan.prev) {
    scan.Notes.push_back(
        "原来的启动脚本里还有别的 JVM 参数，不会自动带过来。需要的话，接管后在「内存 / "
        "启动」里补上。");
  }
  return scan;
}

Error noServerErr(const std::string& dir) {
  std::string found;
  int looked = 0, named = 0;
  // Stops after 200 subfolders or 5 matches, whichever comes first.
  for (const DirEntry& e : listDir(dir, kMaxRootEntries)) {
    if (!e.dir) continue;
    if (++looked > kNoServerSubdirs) break;
    if (looksLikeServer(dir + "/" + e.name)) {
      found += "「" + util::ToValidUTF8(e.name) + "」";
      if (++named == kNoServerNamed) break;
    }
  }
  if (!found.empty()) {
    return Errorf("这个文件夹里没找到服务端。它下面的{}像是服务器，请选到具体那一个文件夹", found);
  }
  return Error(
      "这个文件夹里没找到服务端：最外层没有能启动的 jar，也没有 Forge / NeoForge 装好后的 "
      "libraries "
      "文件夹。请选服务端 jar 所在的那个文件夹");
}

// Case-insensitive: any marker name, or any file ending in .jar, directly in the folder.
bool looksLikeServer(const std::string& dir) {
  for (const DirEntry& e : listDir(dir, kMaxRootEntries)) {
    std::string lower = util::ToLowerASCII(e.name);
    if (lower == "eula.txt" || lower == "libraries" || lower == "instance.json" ||
        lower == "velocity.toml" || lower == "server.properties") {
      return true;
    }
    if (!e.dir && lower.ends_with(".jar")) return true;
  }
  return false;
}

std::string suggestName(const AdoptScan& s, const std::string& dir) {
  // A valid earlier name is kept, trimmed.
  if (s.prev && validateName(s.prev->Name)) return std::string(util::TrimSpace(s.prev->Name));
  std::string base = fs::path(util::CleanPath(dir)).filename().string();
  std::string name;
  for (size_t i = 0; i < base.size();) {
    char32_t r;
    size_t len;
    if (!util::DecodeRune(base, i, &r, &len)) r = 0xFFFD, len = 1;
    i += len;
    if (r < 32 || std::u32string_view(U"\\/:*?\"<>|").find(r) != std::u32string_view::npos)
      continue;
    util::AppendRune(&name, r);
  }
  name = TrimDotsAndBlanks(std::string(util::TrimSpace(name)));
  if (util::RuneCount(name) > kNameRunes) {
    name = TrimDotsAndBlanks(std::string(util::TruncateRunes(name, kNameRunes)));
  }
  // Fallback when nothing valid remains, such as a folder name made only of dropped characters.
  if (!validateName(name)) return "我的服务器";
  return name;
}

std::string mcFromLogs(const std::string& dir) {
  auto data = readCapped(dir + "/logs/latest.log", kLatestLogCap);
  if (!data) return {};
  static const RE2 start(R"(Starting minecraft server version (\S+))");
  static const RE2 fml(R"(--fml\.mcVersion,?\s+([^\s,\]]+))");
  std::string v;
  // The first pattern is tried over the whole text before the second, so a "Starting minecraft
  // server version" line wins even after an earlier fml argument.
  if (RE2::PartialMatch(*data, start, &v) || RE2::PartialMatch(*data, fml, &v)) {
    return util::ToValidUTF8(v);
  }
  return {};
}

std::string mcFromLayout(const std::string& dir) {
  // E.g. .fabric/server/1.20.1-server.jar gives "1.20.1"; only when none qualifies are the folders
  // under versions used.
  std::string v = Highest(dir + "/.fabric/server", [](const DirEntry& e) -> std::string {
    if (e.dir || !e.name.ends_with("-server.jar")) return {};
    return e.name.substr(0, e.name.size() - std::string_view("-server.jar").size());
  });
  if (!v.empty()) return v;
  return Highest(dir + "/versions",
                 [](const DirEntry& e) -> std::string { return e.dir ? e.name : std::string(); });
}

std::vector<std::string> mergeArgs(const std::vector<std::string>& list,
                                   const std::vector<std::string>& additions) {
  // Keeps list as it is and appends each addition not yet present, so a repeated addition goes in
  // once.
  std::vector<std::string> out = list;
  for (const auto& a : additions) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace th::inst
