// Forge: promotions from the Forge file service, build lists from the mirror with
// the Forge maven metadata as fallback, and the installer download.
#include <algorithm>
#include <set>

#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

namespace {

// Removes the suffix only when `s` ends with it, so "1.20.1-recommended" becomes "1.20.1" and
// "1.20.1" stays unchanged.
void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.size() >= suffix.size() &&
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
}

// For version "1.20.1" and forge "47.2.0" this gives "forge-1.20.1-47.2.0-installer.jar".
std::string ForgeInstallerName(const std::string& version, const std::string& forge) {
  return "forge-" + version + "-" + forge + "-installer.jar";
}

constexpr std::string_view kForgeMavenPath = "/net/minecraftforge/forge/";

}  // namespace

// Any failed fetch or parse gives an empty map instead of an error. Callers then mark no build as
// recommended and carry on.
std::map<std::string, std::string> Sources::forgePromos(std::stop_token stop) {
  auto promos =
      GetDoc(stop, {endpoints_.forge_files + std::string(kForgeMavenPath) + "promotions_slim.json"},
             ParseForgePromos);
  return promos ? std::move(*promos) : std::map<std::string, std::string>{};
}

// The mirror list is asked only when the source is not "official". A failed or empty mirror list
// falls through to the promotion keys.
Result<std::vector<std::string>> Sources::ForgeMCVersions(std::stop_token stop) {
  std::vector<std::string> ids;
  if (Source() != "official") {
    auto list = GetDoc(stop, {endpoints_.mirror + "/forge/minecraft"}, ParseStringList);
    if (list) ids = std::move(*list);
  }
  if (ids.empty()) {
    std::set<std::string> seen;
    // Keys such as "1.20.1-latest" and "1.20.1-recommended" both reduce to "1.20.1". The set makes
    // sure the id is pushed only once, and orderAndFloor sets the final order.
    for (const auto& [key, value] : forgePromos(stop)) {
      std::string id = key;
      TrimSuffix(id, "-latest");
      TrimSuffix(id, "-recommended");
      if (seen.insert(id).second) ids.push_back(id);
    }
    // This is reached only when the mirror and the promotions both gave nothing.
    if (ids.empty()) return Error("无法获取 Forge 支持版本列表（镜像与官方源均失败）");
  }
  return orderAndFloor(stop, ids);
}

// The version is checked before it goes into the URL. In official-only mode this returns an error,
// so that callers fall back to the maven metadata.
Result<std::vector<forgeBuild>> Sources::forgeBuildList(std::stop_token stop,
                                                        const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  if (Source() == "official") return Error("已配置仅官方源");
  return GetDoc(stop, {endpoints_.mirror + "/forge/minecraft/" + EscapeSegment(version)},
                ParseForgeBuilds);
}

// Maven versions look like "1.20.1-47.2.0". The prefix "1.20.1-" keeps that entry as "47.2.0",
// while a "1.20-" prefix would not match it, thanks to the hyphen.
Result<std::vector<std::string>> Sources::forgeMavenVersions(std::stop_token stop,
                                                             const std::string& version) {
  auto xml = GetBytes(
      stop, {endpoints_.forge_maven + std::string(kForgeMavenPath) + "maven-metadata.xml"});
  if (!xml) return xml.error();
  auto all = ParseMavenVersions(*xml);
  if (!all) return all.error();
  std::string prefix = version + "-";
  std::vector<std::string> out;
  for (const std::string& v : *all) {
    if (v.starts_with(prefix)) out.push_back(v.substr(prefix.size()));
  }
  return out;
}

Result<std::vector<BuildInfo>> Sources::ForgeBuilds(std::stop_token stop,
                                                    const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  std::string recommended;
  {
    auto promos = forgePromos(stop);
    if (auto it = promos.find(version + "-recommended"); it != promos.end()) {
      recommended = it->second;
    }
  }
  auto is_recommended = [&](const std::string& v) {
    return !recommended.empty() && v == recommended;
  };

  // This is set only when the mirror fetch failed. A successful but empty list leaves it unset.
  std::optional<Error> mirror_err;
  auto list = forgeBuildList(stop, version);
  if (list && !list->empty()) {
    // Highest build first. The stable sort keeps the mirror's order among equal build numbers.
    std::stable_sort(list->begin(), list->end(),
                     [](const forgeBuild& a, const forgeBuild& b) { return a.Build > b.Build; });
    std::vector<BuildInfo> out;
    for (const forgeBuild& b : *list) {
      out.push_back({.ID = b.Version, .Recommended = is_recommended(b.Version)});
    }
    return out;
  }
  if (!list) mirror_err = list.error();

  auto maven = forgeMavenVersions(stop, version);
  // When both sources fail, the mirror's error is reported if there is one. If the mirror returned
  // an empty list, the maven error is reported instead.
  if (!maven) return Wrapf(mirror_err ? *mirror_err : maven.error(), "获取 Forge 构建列表失败: {}");
  std::vector<BuildInfo> out;
  // The metadata order is reversed, so the last listed version comes first.
  for (auto it = maven->rbegin(); it != maven->rend(); ++it) {
    out.push_back({.ID = *it, .Recommended = is_recommended(*it)});
  }
  return out;
}

// The SHA-1 comes from the mirror's installer/jar entry when there is one. Otherwise it comes from
// the .sha1 file next to the installer on maven. Both ids are checked first, because they go
// unescaped into the maven path.
Result<Artifact> Sources::ForgeInstallerArtifact(std::stop_token stop, const std::string& version,
                                                 const std::string& forge_version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  if (auto s = CheckBuildID(forge_version); !s) return s.error();
  std::string sha1;
  if (auto list = forgeBuildList(stop, version)) {
    for (const forgeBuild& b : *list) {
      if (b.Version != forge_version) continue;
      for (const forgeFile& f : b.Files) {
        // If several files match, the last one wins.
        if (f.Category == "installer" && f.Format == "jar") sha1 = f.Hash;
      }
    }
  }
  std::string file = ForgeInstallerName(version, forge_version);
  // For example: "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar".
  std::string maven_path =
      std::string(kForgeMavenPath) + version + "-" + forge_version + "/" + file;
  if (sha1.empty()) {
    // The maven repository publishes a checksum beside every file; use it so that
    // the installer is verified also when the mirror's list is not available.
    sha1 = MavenSHA1(stop, Order2(endpoints_.mirror + "/maven" + maven_path + ".sha1",
                                  endpoints_.forge_maven + maven_path + ".sha1"));
  }
  // The query values are escaped even though they passed SafeID.
  std::string mirror_url =
      endpoints_.mirror + "/forge/download?mcversion=" + EscapeSegment(version) +
      "&version=" + EscapeSegment(forge_version) + "&category=installer&format=jar";
  return Artifact{.URLs = Order2(mirror_url, endpoints_.forge_maven + maven_path),
                  .SHA1 = sha1,
                  .FileName = file,
                  .MinSize = kMinSizeInstaller};
}

}  // namespace th::mcsrc
