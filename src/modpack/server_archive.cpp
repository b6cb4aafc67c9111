// Recognising a ready-made server archive: where the server folder lies inside it, and
// which core, game version and launch target it has.
#include "modpack/server_archive.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "inst/server_jar.h"
#include "modpack/index.h"
#include "util/text.h"

namespace th::modpack {

namespace {

const RE2& ForgeJarName() {
  static const RE2 re(R"((?i)^forge-(\d+(?:\.\d+)+)-(\d+(?:\.\d+)+)(?:-shim)?\.jar$)");
  return re;
}

const RE2& ArgsFile() {
  static const RE2 re(
      R"((?i)^libraries/net/(neoforged/neoforge|minecraftforge/forge)/([^/]+)/win_args\.txt$)");
  return re;
}

// Expects a lower-cased name below the root. A root jar has no slash, ends in ".jar", and contains
// neither "installer" nor "buildtools", so installer jars never become launch candidates.
bool isRootJar(std::string_view lower) {
  return lower.find('/') == std::string_view::npos && lower.ends_with(".jar") &&
         lower.find("installer") == std::string_view::npos &&
         lower.find("buildtools") == std::string_view::npos;
}

// Whether a path below a candidate root marks a server folder.
bool serverTrait(std::string_view rel) {
  // Lower-casing makes the trait names match in any case. A folder counts both as the folder
  // itself ("mods") and through anything beneath it, so an archive that lists only files still
  // marks the folder.
  const std::string p = util::ToLowerASCII(rel);
  return p == "server.properties" || p == "mods" || p.starts_with("mods/") || p == "plugins" ||
         p.starts_with("plugins/") || p.starts_with("libraries/net/minecraftforge/forge/") ||
         p.starts_with("libraries/net/neoforged/neoforge/") || isRootJar(p);
}

// An entry's name for the trait test: one trailing "/" removed.
std::string_view TraitName(const ZipEntry& e) {
  // Directory entries end in "/", and stripping it lets "mods/" compare equal to "mods".
  std::string_view n = e.name;
  if (n.ends_with('/')) n.remove_suffix(1);
  return n;
}

std::string StemOf(std::string_view file) {
  // For example, "Paper-1.20.4.JAR" gives the stem "paper-1.20.4".
  std::string stem = util::ToLowerASCII(file);
  if (stem.ends_with(".jar")) stem.resize(stem.size() - 4);
  return stem;
}

srvCand QuiltCand(std::string_view file) {
  // Quilt candidates get rank 40 and the quilt flag. recognizeServer refuses the archive when such
  // a candidate sorts first.
  return {.launch = "jar:" + std::string(file), .rank = 40, .quilt = true};
}

// Reads the game version and build named in a Forge or NeoForge argument file.
void fillFromArgs(const Archive& a, const ZipEntry& e, srvCand* c) {
  // An argument file that cannot be read within kMaxSmallEntry leaves the candidate as its folder
  // path made it.
  auto text = a.readZipEntry(e, kMaxSmallEntry);
  if (!text) return;
  std::vector<std::string_view> tokens;
  std::string_view rest = *text;
  for (;;) {
    // Splits on ASCII whitespace into views over `text`, which stays alive while the tokens are
    // examined.
    const size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
    tokens.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Each flag takes the token right after it, and a later occurrence overwrites an earlier one. A
  // flag that is the last token has no value and is ignored. Values found here replace those taken
  // from the folder name.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "--fml.mcVersion") c->mc = tokens[i + 1];
    if (tokens[i] == "--fml.forgeVersion" || tokens[i] == "--fml.neoForgeVersion") {
      c->build = tokens[i + 1];
    }
  }
}

// The candidate of one root jar; `unexamined` is set when its bytes could not be read.
std::optional<srvCand> candFromJar(const Archive& a, const ZipEntry& e, std::string_view file,
                                   bool* unexamined) {
  // A name that already says Quilt is returned without reading the jar.
  std::optional<srvCand> by_name = candFromName(file);
  if (by_name && by_name->quilt) return by_name;
  // The jar is read whole, up to kMaxJarBytes. On failure the name's guess is kept, or else a bare
  // rank-20 candidate with no core. Setting `unexamined` stops recognizeServer from rejecting an
  // empty core.
  auto bytes = a.readZipEntry(e, kMaxJarBytes);
  if (!bytes) {
    *unexamined = true;
    if (by_name) return by_name;
    return srvCand{.launch = "jar:" + std::string(file), .rank = 20};
  }
  // The jar is opened as a nested zip in memory. Bytes that are not a valid zip yield no candidate
  // at all.
  auto jar = Archive::OpenBytes(std::make_shared<const std::string>(std::move(*bytes)));
  if (!jar) return std::nullopt;
  inst::JarEntries read;
  // Only entries whose stored name is in kJarEntryNames are read, each capped at kMaxSmallEntry.
  // The loop stops once all of them are in, and an unreadable entry is simply absent.
  for (const ZipEntry& inner : jar->entries()) {
    if (read.size() == std::size(inst::kJarEntryNames)) break;
    auto it = std::find(std::begin(inst::kJarEntryNames), std::end(inst::kJarEntryNames),
                        std::string_view(inner.stored));
    if (it == std::end(inst::kJarEntryNames)) continue;
    if (auto data = jar->readZipEntry(inner, kMaxSmallEntry)) read[*it] = std::move(*data);
  }
  return candFromJarBytes(file, read);
}

// The root's version.json id, or empty.
std::string versionJSONAt(const Archive& a, const std::string& root) {
  // The first file entry at "<root>/version.json" (compared case-insensitively) decides. If it
  // cannot be read or parsed, the result is empty without looking further.
  for (const ZipEntry& e : a.entries()) {
    std::string rel;
    if (e.dir || !relUnder(e.name, root, &rel) || !util::EqualFoldASCII(rel, "version.json")) {
      continue;
    }
    auto text = a.readZipEntry(e, kMaxSmallEntry);
    if (!text) return "";
    auto j = ParseLenient(*text);
    if (!j) return "";
    return std::string(util::TrimSpace(TextOf(*j, "id")));
  }
  return "";
}

Pack serverPack(const std::string& path, const std::string& root, const srvCand& c) {
  Pack p;
  p.Format = "server";
  p.ZipPath = path;
  p.Root = root;
  p.Core = c.core;
  p.MC = c.mc;
  p.Loader = c.build;
  p.Launch = c.launch;
  // The root folder names the pack. For a top-level server, the archive's file name without its
  // directory and extension is used instead.
  std::string name = root;
  if (name.empty()) {
    name = path.substr(path.find_last_of('/') + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    // Archives arrive as uploads stored under "<time>-<the user's file name>".
    const size_t digits = name.find_first_not_of("0123456789");
    // Strips leading digits only when they are followed by "-" and at least one more character.
    // For example, "123-MyPack.zip" becomes "MyPack". A name made only of digits, or one not
    // starting with a digit, stays as it is.
    if (digits != 0 && digits != std::string::npos && name[digits] == '-' &&
        digits + 1 < name.size()) {
      name.erase(0, digits + 1);
    }
  }
  name = std::string(util::TrimSpace(name));
  // An empty or "." name falls back to a fixed default name.
  p.Name = name.empty() || name == "." ? "服务器" : name;
  return p;
}

Error NotRecognised() {
  return hinted(
      "没认出这个压缩包，既没有整合包清单，也看不出是服务端",
      "无法识别这个压缩包。Modrinth 整合包要有 modrinth.index.json，CurseForge 整合包要有 "
      "manifest.json，放在最外层，或只套一层文件夹（例如「整合包名/manifest.json」）。如果这是作者"
      "给的现成服务端，压缩包里应能看到 mods、plugins、server.properties 或服务端 "
      "jar。也可以先解压，"
      "再用「新建服务器 → 接管已有服务器」选中那个文件夹。");
}

}  // namespace

Error ServerUnknownError() {
  return hinted(
      "看着像现成服务端，但没认出核心和版本",
      "这个压缩包像是一台现成的服务端（有 mods、plugins、server.properties 或服务端 jar），但没认出"
      "核心和 Minecraft 版本。请确认 Forge / NeoForge 的 libraries，或 Fabric / Paper / "
      "原版的服务端 "
      "jar 就在里面（可以套一层文件夹）。只有启动脚本或加载器安装器的 Server "
      "Pack，需要先解压，按包作者"
      "的说明运行包里的启动脚本或安装器，把加载器装好，再用「新建服务器 → "
      "接管已有服务器」选中那个文件夹。"
      "加载器已装好但仍认不出时，也可以解压后用接管，类型和版本可以自己填。");
}

Status auditServerPaths(const std::vector<ZipEntry>& entries) {
  // Directory entries are checked without their trailing "/". The first name refused by
  // safeRelPath ends the audit with that error.
  for (const ZipEntry& e : entries) {
    std::string_view n = e.name;
    if (n.ends_with('/')) n.remove_suffix(1);
    if (n.empty()) continue;
    if (auto ok = safeRelPath(n); !ok) return ok.error();
  }
  return Ok();
}

Result<std::optional<std::string>> serverRoot(const std::vector<ZipEntry>& entries) {
  // One pass: which top-level folders hold a trait, and whether the top level does.
  std::set<std::string_view> marked;
  for (const ZipEntry& e : entries) {
    std::string_view n = TraitName(e);
    if (n.empty()) continue;
    // Any trait at the top level wins at once with root "", even when folders also hold traits.
    if (serverTrait(n)) return std::optional<std::string>("");
    const size_t slash = n.find('/');
    // Only one folder level is looked at. "pack/mods/a.jar" marks "pack", but "a/b/mods/x" marks
    // nothing.
    if (slash != std::string_view::npos && serverTrait(n.substr(slash + 1))) {
      marked.insert(n.substr(0, slash));
    }
  }
  std::set<std::string_view> seen;
  std::vector<std::string> found;
  // The second pass yields folders in their order of first appearance. It skips folders that hold
  // only directory entries and names refused by cleanSingleName.
  for (const ZipEntry& e : entries) {
    if (e.name.empty() || e.dir) continue;
    const size_t slash = e.name.find('/');
    if (slash == std::string::npos) continue;
    std::string_view folder = std::string_view(e.name).substr(0, slash);
    if (!seen.insert(folder).second || !cleanSingleName(folder)) continue;
    if (marked.count(folder) != 0) found.emplace_back(folder);
  }
  if (found.empty()) return std::optional<std::string>();
  if (found.size() == 1) return std::optional<std::string>(found.front());
  // The error lists at most four sorted folder names, then an ellipsis. Six marked folders, for
  // example, show four names and "…".
  std::sort(found.begin(), found.end());
  if (found.size() > 4) {
    found.resize(4);
    found.push_back("…");
  }
  return hinted(
      "压缩包里有好几台服务端，一次只能导入一台",
      fmt::format("压缩包里有好几个看起来像服务端的文件夹（{}），没法判断该导入哪一个。"
                  "请只打包其中一台，或用「新建服务器 → 接管已有服务器」选中具体的文件夹。",
                  util::Join(found, "、")));
}

// Checks run in order and the first match wins: "quilt" anywhere in the stem, then the Forge
// pattern on the file name as given, then the prefixes.
std::optional<srvCand> candFromName(std::string_view file) {
  const std::string stem = StemOf(file);
  const std::string launch = "jar:" + std::string(file);
  if (stem.find("quilt") != std::string::npos) return QuiltCand(file);
  srvCand c{.launch = launch};
  if (RE2::FullMatch(file, ForgeJarName(), &c.mc, &c.build)) {
    c.core = "forge", c.rank = 40;
    return c;
  }
  // No version is looked for when the stem contains "fabric"; Fabric candidates carry none.
  const std::string version =
      stem.find("fabric") == std::string::npos ? inst::firstVersionIn(stem) : "";
  for (const char* core : {"purpur", "folia", "leaves", "paper"}) {
    if (stem.starts_with(core))
      return srvCand{.core = core, .mc = version, .launch = launch, .rank = 30};
  }
  if (stem.starts_with("fabric")) return srvCand{.core = "fabric", .launch = launch, .rank = 40};
  for (const char* core : {"mohist", "banner"}) {
    if (stem.starts_with(core))
      return srvCand{.core = core, .mc = version, .launch = launch, .rank = 40};
  }
  for (const char* core : {"velocity", "waterfall"}) {
    if (stem.starts_with(core))
      return srvCand{.core = core, .mc = version, .launch = launch, .rank = 30};
  }
  return std::nullopt;
}

srvCand candFromJarBytes(std::string_view file,
                         const std::map<std::string_view, std::string>& entries) {
  std::string main;
  // The first identification entry is parsed as a manifest for its Main-Class, so Quilt is caught
  // by either the file stem or the main class.
  if (auto it = entries.find(inst::kJarEntryNames[0]); it != entries.end()) {
    main = inst::parseManifest(it->second)["Main-Class"];
  }
  if (StemOf(file).find("quilt") != std::string::npos ||
      util::ToLowerASCII(main).find("quilt") != std::string::npos) {
    return QuiltCand(file);
  }
  const inst::adoptCand c = inst::identifyJar(
      file, entries, {.hybrid_rank = 40, .forge_whole_name = true, .listed_name_raw = true});
  return {.core = c.Core,
          .mc = c.MC,
          .build = c.Build,
          .launch = c.Target,
          .rank = static_cast<int>(c.rank)};
}

void sortCands(std::vector<srvCand>& cands) {
  // Sorts by rank descending, then build descending, then game version descending. Equal
  // candidates keep archive order through stable_sort. Two rank-40 Forge jars with builds 47.1 and
  // 47.2 put 47.2 first.
  std::stable_sort(cands.begin(), cands.end(), [](const srvCand& a, const srvCand& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (inst::versionLess(b.build, a.build)) return true;
    if (inst::versionLess(a.build, b.build)) return false;
    return inst::versionLess(b.mc, a.mc);
  });
}

Result<Pack> recognizeServer(const Archive& a, const std::string& path) {
  auto root = serverRoot(a.entries());
  // The several-servers error passes straight through.
  if (!root) return root.error();
  if (!*root) return NotRecognised();
  // The path audit runs only once a server folder is found, and it covers every entry, not just
  // those under the root.
  if (Status s = auditServerPaths(a.entries()); !s) return s.error();

  std::vector<srvCand> cands;
  bool unexamined = false;
  int jars = 0;
  for (const ZipEntry& e : a.entries()) {
    std::string rel;
    // Only files under the root count, and `rel` is their path below it.
    if (e.dir || !relUnder(e.name, **root, &rel)) continue;
    const std::string lower = util::ToLowerASCII(rel);
    std::string loader, folder;
    // The lower-cased path is matched, so the loader and folder captures are lower-case.
    if (RE2::FullMatch(lower, ArgsFile(), &loader, &folder)) {
      // Argument files rank 50, above every jar rank this file assigns.
      srvCand c{.launch = "args:" + rel, .rank = 50};
      if (loader == "neoforged/neoforge") {
        c.core = "neoforge", c.build = folder;
      } else {
        c.core = "forge";
        // A Forge folder "1.20.1-47.2.0" splits at its first dash into mc "1.20.1" and build
        // "47.2.0". A NeoForge folder is the build alone, so its game version comes only from the
        // argument file or version.json.
        if (size_t dash = folder.find('-'); dash != std::string::npos) {
          c.mc = folder.substr(0, dash), c.build = folder.substr(dash + 1);
        }
      }
      fillFromArgs(a, e, &c);
      cands.push_back(std::move(c));
    } else if (isRootJar(lower) && ++jars <= kMaxArchiveJars) {
      if (auto c = candFromJar(a, e, rel, &unexamined)) cands.push_back(std::move(*c));
    }
  }
  if (cands.empty()) return ServerUnknownError();
  sortCands(cands);
  srvCand best = cands.front();
  // Quilt is refused only when it sorts first; a better non-Quilt candidate is used instead.
  if (best.quilt) {
    return hinted("暂不支持 Quilt，可以换用 Fabric 版",
                  "暂不支持 Quilt 加载器。可以换用 Fabric 版，或者解压后用「新建服务器 → "
                  "接管已有服务器」手动选一个接近的类型。");
  }
  // An empty core is accepted when any jar could not be read, leaving the bare candidate to be
  // returned.
  if (best.core.empty() && !unexamined) return ServerUnknownError();
  // Every core except Fabric falls back to the root's version.json id when its game version is
  // still empty.
  if (best.mc.empty() && best.core != "fabric") best.mc = versionJSONAt(a, **root);
  return serverPack(path, **root, best);
}

}  // namespace th::modpack
