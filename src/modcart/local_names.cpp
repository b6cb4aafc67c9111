/*
 * Validates uploaded jar names, cleans text read from jars, derives staging bucket names, and
 * turns loader ids into display names and mismatch warnings. CheckLocalName runs its checks in a
 * fixed order and reports the first failure, building on endsWithJar, unusableName and the two
 * compiled patterns. LoaderWarn combines isModLoaders, serverName and the private fits rule to
 * decide whether a jar's loader suits a server.
 */
#include "modcart/local_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "modcart/ranges.h"
#include "modcart/records.h"
#include "util/crypto.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::modcart {

namespace {

// The name as messages show it: the first 40 characters and "…" when longer.
std::string shown(std::string_view name) {
  // Counted in characters, not bytes: a name of 41 Chinese characters is cut to 40 plus "…".
  if (util::RuneCount(name) <= 40) return std::string(name);
  return std::string(util::TruncateRunes(name, 40)) + "…";
}

bool hasInvisible(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    size_t len = 1;
    // Only a rune that decodes is tested; the loop advances by its length.
    if (util::DecodeRune(name, i, &r, &len) && (util::IsControlRune(r) || util::IsFormatRune(r)))
      return true;
    i += len;
  }
  return false;
}

// std::less<> lets loaderName look up a string_view without building a std::string.
const std::map<std::string, std::string, std::less<>> kLoaderNames = {
    {"fabric", "Fabric"},     {"quilt", "Quilt"},         {"forge", "Forge"},
    {"neoforge", "NeoForge"}, {"paper", "Paper"},         {"spigot", "Spigot"},
    {"bukkit", "Bukkit"},     {"purpur", "Purpur"},       {"folia", "Folia"},
    {"velocity", "Velocity"}, {"waterfall", "Waterfall"}, {"bungeecord", "BungeeCord"},
};

// Whether a jar for `loader` works on a mod server whose first loader id is `server`.
bool fits(std::string_view loader, std::string_view server, std::string_view gameVersion) {
  // Only the first server id decides; e.g. a Quilt server also accepts Fabric jars, while a Fabric
  // server accepts only Fabric ones.
  if (server == "forge") return loader == "forge" || loader == "neoforge+forge";
  if (server == "quilt") return loader == "quilt" || loader == "fabric";
  if (server == "fabric") return loader == "fabric";
  if (server == "neoforge") {
    if (loader == "neoforge" || loader == "neoforge+forge") return true;
    // NeoForge still loads Forge mods before 1.20.5.
    return loader == "forge" && (gameVersion.empty() || compareVersion(gameVersion, "1.20.5") < 0);
  }
  return false;
}

}  // namespace

const RE2& badNameChars() {
  // A function-local static is built once, on the first call, even with concurrent callers.
  static const RE2 re(R"([\\/:*?"<>|\x00-\x1f])");
  return re;
}

const RE2& shortNamePattern() {
  // Case-insensitive: "ABCDEF~1.JAR" matches, but "mod~v2.jar" does not, because a letter follows
  // the tilde.
  static const RE2 re(R"((?i)^[^.~]{1,6}~[0-9]{1,3}\.jar$)");
  return re;
}

Status CheckLocalName(std::string_view name) {
  if (name.empty()) return errorf(400, "这个文件没有名字");
  // Validity is checked first, so the length counts and the invisible-character scan below see
  // well-formed UTF-8.
  if (!util::ValidUTF8(name)) return errorf(400, "文件名里有认不出的字符，改个名字再添加");
  // Both limits apply: 100 Chinese characters are 300 bytes and fail the 200-byte limit.
  if (util::RuneCount(name) > kMaxNameRunes || name.size() > kMaxNameBytes) {
    return errorf(400, "文件名太长了（最多 {} 个字），改短一点再添加：{}", kMaxNameRunes,
                  shown(name));
  }
  if (!endsWithJar(name)) return errorf(400, "只能添加 .jar 文件：{}", shown(name));
  if (unusableName(name)) {
    return errorf(400, "文件名里有不能用的字符（比如 / \\ : * ? \" < > |），改个名字再添加：{}",
                  shown(name));
  }
  if (RE2::FullMatch(name, shortNamePattern())) {
    return errorf(400,
                  "「{}」这种名字（几个字符加 ~ 和数字）在 Windows 上可能指到别的文件，"
                  "改个名字再添加",
                  shown(name));
  }
  if (hasInvisible(name)) return errorf(400, "文件名里有看不见的特殊字符，改个名字再添加");
  return Ok();
}

std::string cleanText(std::string_view text, size_t most) {
  // Invalid bytes become U+FFFD here and are then dropped by the filter below, along with control
  // and format characters.
  std::string valid = util::ToValidUTF8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t r;
    size_t len = 1;
    util::DecodeRune(valid, i, &r, &len);
    if (!util::IsControlRune(r) && !util::IsFormatRune(r) && r != 0xFFFD)
      kept.append(valid, i, len);
    i += len;
  }
  // Trimming comes before the cut, so leading spaces do not use up the `most` characters.
  return std::string(util::TruncateRunes(util::TrimSpace(kept), most));
}

std::string bucket(std::string_view owner) {
  if (owner.empty()) return "draft";
  // Hashing keeps owner names out of paths and gives a fixed length of 26 characters.
  return "i-" + util::Sha256Hex(owner).substr(0, 24);
}

bool validSHA1(std::string_view sha1) {
  return sha1.size() == 40 && std::all_of(sha1.begin(), sha1.end(), [](char c) {
           // Upper-case hex is refused, e.g. "ABC…" fails.
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string loaderName(std::string_view id) {
  auto it = kLoaderNames.find(id);
  return it == kLoaderNames.end() ? std::string(id) : it->second;
}

std::string modLoaderName(std::string_view loader) {
  return loader == "neoforge+forge" ? "Forge / NeoForge" : loaderName(loader);
}

bool isModLoaders(const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
    return id == "fabric" || id == "forge" || id == "neoforge" || id == "quilt";
  });
}

std::string serverName(const std::vector<std::string>& ids) {
  if (isModLoaders(ids)) return loaderName(ids.front());
  // Only the first id is checked for a proxy.
  if (ids.front() == "velocity" || ids.front() == "waterfall") {
    return loaderName(ids.front()) + " 代理端";
  }
  return "插件服";
}

std::string LoaderWarn(std::string_view loader, const std::vector<std::string>& ids,
                       std::string_view gameVersion) {
  // When nothing is known of the server there is no warning, which also keeps serverName from
  // seeing an empty list.
  if (ids.empty()) return "";
  if (loader.empty() || loader == "unknown") {
    return "没读出这个文件是什么（里面没有模组或插件的说明），没法帮你检查前置。照样会放进服务器。";
  }
  const bool modServer = isModLoaders(ids);
  if (loader == "plugin") {
    // A plugin draws a warning only on a mod server.
    if (!modServer) return "";
    return "这是插件，这台服务器装的是 " + serverName(ids) + " 模组，放进去多半不会生效。";
  }
  if (!modServer) {
    return "这是 " + modLoaderName(loader) + " 模组，这台服务器是" + serverName(ids) +
           "，放进去不会生效。";
  }
  // On a mod server, the jar's loader is matched against the first id through fits.
  if (fits(loader, ids.front(), gameVersion)) return "";
  return "这个文件是给 " + modLoaderName(loader) + " 用的，这台服务器是 " + serverName(ids) +
         "，装上多半不能用。";
}

bool endsWithJar(std::string_view name) {
  // At least four characters: ".JAR" and "a.Jar" both count.
  return name.size() >= 4 && util::EqualFoldASCII(name.substr(name.size() - 4), ".jar");
}

bool unusableName(std::string_view name) {
  // The leading-dot test also covers "." and "..", so no accepted name can take the form of the
  // hidden ".<jar>.download" or ".<jar>.copy" temporaries.
  return name.find_first_of("/\\") != std::string_view::npos || name == "." || name == ".." ||
         name.starts_with('.') || RE2::PartialMatch(name, badNameChars()) ||
         winname::Reserved(name) || !winname::OK(name);
}

}  // namespace th::modcart
