/*
 * Gathers launch hints from a server folder without running anything. LoaderArgFiles lists the
 * installed NeoForge and Forge versions under "libraries" and turns each existing argument file
 * into a ranked candidate, taking game version and build from its --fml options or else from the
 * version folder's name. scanScripts reads start scripts line by line through NoteLine, which
 * collects the jar and argument-file targets each line names, their heaps, and whether other JVM
 * options appear. readUserJVMArgs and argfileTokens parse user_jvm_args.txt in Java's
 * argument-file syntax.
 */
#include "inst/start_scripts.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "inst/launch.h"
#include "inst/run_sh.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// How many versions of one loader are looked at under "libraries".
constexpr int kMaxLoaderVersions = 5000;

// Matches "-jar" and a jar name, quoted (group 1) or bare (group 2), with an optional %~dp0 and
// "./" or ".\" in front; the name may hold no slash or backslash, so only jars at the folder top
// match, e.g. -jar "%~dp0\server.jar" gives server.jar.
const RE2& JarRe() {
  static const RE2 re(
      R"re((?i)-jar\s+(?:"(?:%~dp0\\?)?(?:\.[\\/])?([^"\\/%]+\.jar)"|(?:%~dp0\\?)?(?:\.[\\/])?([^"\s\\/%]+\.jar)))re");
  return re;
}
// Captures the folder of an "@…/win_args.txt" or "unix_args.txt" reference under libraries, e.g.
// "@libraries/net/neoforged/neoforge/20.4.80/unix_args.txt" gives
// "libraries/net/neoforged/neoforge/20.4.80"; NoteLine always pairs it with kWinArgsFile.
const RE2& ArgFileRe() {
  static const RE2 re(
      R"re((?i)@"?(?:%~dp0\\?)?(?:\.[\\/])?(libraries[\\/][^"\s]+?)[\\/](?:win|unix)_args\.txt)re");
  return re;
}
const RE2& OtherOptionsRe() {
  // Another JVM option on a line: -XX:, -D and a letter, -javaagent: or --add-, at the line start
  // or after a blank or quote.
  static const RE2 re(R"re((?:^|[\s"])-(?:XX:|D[A-Za-z]|javaagent:|-add-))re");
  return re;
}

// The candidates of one loader: "<dir>/<base>/*/win_args.txt".
std::vector<adoptCand> LoaderArgFiles(const std::string& dir, const std::string& base,
                                      const std::string& core) {
  std::vector<adoptCand> out;
  for (const DirEntry& e : listDir(dir + "/" + base, kMaxLoaderVersions)) {
    const std::string rel = base + "/" + e.name + "/" + std::string(kWinArgsFile);
    std::error_code ec;
    // A version whose argument file does not exist is skipped; links are not followed, so a
    // dangling link still counts as present.
    if (fs::symlink_status(dir + "/" + rel, ec).type() == fs::file_type::not_found) continue;
    adoptCand c;
    c.Target = "args:" + rel;
    c.Core = core;
    if (auto data = readCapped(dir + "/" + rel, kArgFileCap)) {
      std::vector<std::string_view> fields;
      std::string_view rest = *data;
      for (;;) {
        size_t b = rest.find_first_not_of(" \t\r\n\v\f");
        if (b == std::string_view::npos) break;
        size_t e2 = rest.find_first_of(" \t\r\n\v\f", b);
        fields.push_back(rest.substr(b, e2 == std::string_view::npos ? e2 : e2 - b));
        if (e2 == std::string_view::npos) break;
        rest = rest.substr(e2);
      }
      // When an option repeats, the last value wins; an option in last place, with no value after
      // it, is ignored.
      for (size_t k = 0; k + 1 < fields.size(); ++k) {
        if (fields[k] == "--fml.mcVersion") c.MC = fields[k + 1];
        if (fields[k] == "--fml.forgeVersion" || fields[k] == "--fml.neoForgeVersion") {
          c.Build = fields[k + 1];
        }
      }
    }
    // Forge folders are named "<mc>-<build>": "1.20.1-47.2.0" gives MC 1.20.1 and Build 47.2.0
    // when the file gave none; for NeoForge the folder name as it stands becomes the build.
    if (core == "forge") {
      if (size_t dash = e.name.find('-'); dash != std::string::npos) {
        if (c.MC.empty()) c.MC = e.name.substr(0, dash);
        if (c.Build.empty()) c.Build = e.name.substr(dash + 1);
      }
    } else if (c.Build.empty()) {
      c.Build = e.name;
    }
    c.MC = util::ToValidUTF8(c.MC);
    c.Build = util::ToValidUTF8(c.Build);
    out.push_back(std::move(c));
  }
  // Newest build first; the stable sort keeps listDir's name order among equal builds.
  std::stable_sort(out.begin(), out.end(), [](const adoptCand& a, const adoptCand& b) {
    return versionLess(b.Build, a.Build);
  });
  // Ranks 50, 49, 48, 47, then 46 for the fifth and every later version.
  for (size_t k = 0; k < out.size(); ++k)
    out[k].rank = 50 - static_cast<int64_t>(std::min<size_t>(k, 4));
  return out;
}

void NoteLine(std::string_view line, scriptHints& h) {
  std::vector<std::string> targets;
  {
    re2::StringPiece in(line.data(), line.size());
    std::string quoted, bare;
    while (RE2::FindAndConsume(&in, JarRe(), &quoted, &bare)) {
      // Targets are lower-cased so that xmxFor and lookups in `named` ignore letter case.
      targets.push_back("jar:" + util::ToLowerASCII(quoted.empty() ? bare : quoted));
    }
  }
  {
    re2::StringPiece in(line.data(), line.size());
    std::string folder;
    while (RE2::FindAndConsume(&in, ArgFileRe(), &folder)) {
      std::replace(folder.begin(), folder.end(), '\\', '/');
      targets.push_back("args:" + util::ToLowerASCII(folder) + "/" + std::string(kWinArgsFile));
    }
  }
  // One heap per line, the last valid -Xmx on it, applies to every target that line names.
  const int64_t heap = xmxOf(line);
  for (auto& t : targets) {
    if (heap > 0) h.heap_of.emplace(t, heap);  // the first line with a heap stays
    h.named.insert(std::move(t));
  }
  // Set by the first line with a heap even when that line names no target.
  if (heap > 0 && h.default_heap == 0) h.default_heap = heap;
  if (RE2::PartialMatch(line, OtherOptionsRe())) h.other_options = true;
}

}  // namespace

int64_t scriptHints::xmxFor(std::string_view target) const {
  auto it = heap_of.find(util::ToLowerASCII(target));
  if (it != heap_of.end() && it->second > 0) return it->second;
  return default_heap;
}

std::vector<adoptCand> scanArgsTargets(const std::string& dir) {
  std::vector<adoptCand> out = LoaderArgFiles(dir, "libraries/net/neoforged/neoforge", "neoforge");
  for (auto& c : LoaderArgFiles(dir, "libraries/net/minecraftforge/forge", "forge")) {
    out.push_back(std::move(c));
  }
  return out;
}

scriptHints scanScripts(const std::string& dir) {
  scriptHints windows, shell;
  bool windows_seen = false;
  int tried = 0;
  for (const DirEntry& e : listDir(dir, kMaxRootEntries)) {
    if (e.dir) continue;
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = util::ToLowerASCII(e.name.substr(dot));
    bool is_windows = ext == ".bat" || ext == ".cmd" || ext == ".ps1";
    if (!is_windows && ext != ".sh") continue;
    // Counted before reading, so files that turn out unreadable or are the program's own scripts
    // also use up the kMaxScripts allowance.
    if (++tried > kMaxScripts) break;
    auto data = readCapped(dir + "/" + e.name, kScriptCap);
    // Skipped files do not make Windows scripts count as seen.
    if (!data || IsOurRunBat(*data) || IsOurRunSh(*data)) continue;
    if (is_windows) windows_seen = true;
    scriptHints& h = is_windows ? windows : shell;
    for (std::string_view line : splitLines(*data)) {
      line = util::TrimSpace(line);
      if (isScriptComment(line)) continue;
      NoteLine(line, h);
    }
  }
  // Windows hints win whenever any Windows script was read, even one that named nothing.
  return windows_seen ? windows : shell;
}

bool isScriptComment(std::string_view line) {
  std::string l = util::ToLowerASCII(line);
  // One leading "@" is dropped so that "@rem" and "@::" count as comments.
  if (l.starts_with('@')) l.erase(0, 1);
  return l.starts_with("::") || l.starts_with('#') || l == "rem" || l.starts_with("rem ") ||
         l.starts_with("rem\t");
}

int64_t xmxOf(std::string_view text) {
  static const RE2 re(R"((?i)-Xmx(\d{1,9})([kmg]))");
  re2::StringPiece in(text.data(), text.size());
  std::string digits, unit;
  int64_t result = 0;
  while (RE2::FindAndConsume(&in, re, &digits, &unit)) {
    // At most nine digits, so stoll cannot overflow. With units turned into MiB, -Xmx4G gives
    // 4096, while -Xmx512000k gives 500 and is dropped as under 512.
    int64_t n = std::stoll(digits);
    if (unit == "g" || unit == "G") n *= 1024;
    if (unit == "k" || unit == "K") n /= 1024;
    if (n >= 512 && n <= 1048576) result = n;
  }
  return result;
}

UserJVMArgs readUserJVMArgs(const std::string& path) {
  UserJVMArgs out;
  auto data = readCapped(path, kUserJVMArgsCap);
  if (!data) return out;
  std::string_view text = *data;
  // A UTF-8 byte-order mark would otherwise stick to the first token.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::string_view line : splitLines(text)) {
    for (std::string& tok : argfileTokens(line)) {
      std::string lower = util::ToLowerASCII(tok);
      if (lower.starts_with("-xmx")) {
        if (int64_t heap = xmxOf(tok); heap > 0) out.heap = heap;
      } else if (lower.starts_with("-xms")) {
        // the start heap follows the program's own setting
      } else if (tok.find_first_of(" \t") != std::string::npos) {
        // Arguments holding a blank or tab are only counted, never kept.
        ++out.spaced;
      } else if (static_cast<int>(out.args.size()) < kMaxUserJVMArgs) {
        out.args.push_back(std::move(tok));
      }
    }
  }
  return out;
}

std::vector<std::string> argfileTokens(std::string_view line) {
  std::string text = util::ToValidUTF8(line);
  while (!text.empty() && text.back() == '\r') text.pop_back();
  std::vector<std::string> out;
  std::string tok;
  bool begun = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      // Inside quotes a backslash escapes only the open quote character or another backslash:
      // "a\"b" gives a"b, while "a\nb" keeps the backslash.
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == '\\')) {
        tok += text[++i];
      } else if (c == quote) {
        quote = 0;
      } else {
        tok += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (begun) out.push_back(std::move(tok)), tok.clear(), begun = false;
    } else if (c == '"' || c == '\'') {
      // A quote starts a token even when nothing follows, so "" yields an empty argument, and
      // quoted text joins its neighbours: -Dx="a b" gives -Dx=a b.
      quote = c, begun = true;
    } else if (c == '#' && !begun) {
      break;
    } else {
      tok += c, begun = true;
    }
  }
  // A token left open by a missing closing quote is still emitted with what it holds.
  if (begun) out.push_back(std::move(tok));
  return out;
}

}  // namespace th::inst
