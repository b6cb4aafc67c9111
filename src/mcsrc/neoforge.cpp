// NeoForge: game versions from the manifest (1.20.2 and newer), build lists from
// the mirror with the NeoForge maven metadata as fallback, and the installer.
#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

namespace {

constexpr std::string_view kNeoMavenPath = "/net/neoforged/neoforge/";

// For example, "21.1.77" gives "/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar".
std::string NeoInstallerPath(const std::string& version) {
  return std::string(kNeoMavenPath) + version + "/neoforge-" + version + "-installer.jar";
}

}  // namespace

// Maps a game version to the NeoForge version prefixes. "1.20.4" gives "20.4.", "1.21" gives
// "21.0.", and an id not starting with "1." such as "26.1" gives both "26.1." and "26.1-".
std::vector<std::string> mcToNeoPrefixes(std::string_view game_version) {
  if (game_version.starts_with("1.")) {
    std::string_view rest = game_version.substr(2);
    size_t dot = rest.find('.');
    std::string_view x = rest.substr(0, dot);
    std::string_view y = dot == std::string_view::npos ? "0" : rest.substr(dot + 1);
    return {std::string(x) + "." + std::string(y) + "."};
  }
  std::string v(game_version);
  return {v + ".", v + "-"};
}

Result<std::vector<MCVersion>> Sources::NeoMCVersions(std::stop_token stop) {
  // The list comes from vanillaVersions without snapshots. The manifest is then fetched for its
  // index, so that every version older than kNeoFloor is dropped.
  auto all = vanillaVersions(stop, false);
  if (!all) return all.error();
  auto view = getManifest(stop);
  if (!view) return view.error();
  std::vector<MCVersion> out;
  for (MCVersion& v : *all) {
    if (newerOrEqualIdx(*view->index, v.ID, kNeoFloor)) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::string>> Sources::neoMavenVersions(std::stop_token stop,
                                                           const std::string& version) {
  auto xml = GetBytes(stop, {endpoints_.neoforge_maven + "/releases" + std::string(kNeoMavenPath) +
                             "maven-metadata.xml"});
  if (!xml) return xml.error();
  auto all = ParseMavenVersions(*xml);
  if (!all) return all.error();
  // Unlike Forge, the whole NeoForge version is kept, with no prefix stripped.
  std::vector<std::string> prefixes = mcToNeoPrefixes(version);
  std::vector<std::string> out;
  for (const std::string& v : *all) {
    for (const std::string& p : prefixes) {
      if (v.starts_with(p)) {
        out.push_back(v);
        // The break adds a version only once, even if it matches both prefixes.
        break;
      }
    }
  }
  return out;
}

// The mirror list is tried first unless the source is "official". A failed or empty mirror list
// falls back to the maven metadata, whose versions have no installer paths.
Result<NeoBuildList> Sources::NeoBuilds(std::stop_token stop, const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  NeoBuildList out;
  if (Source() != "official") {
    auto list = GetDoc(stop, {endpoints_.mirror + "/neoforge/list/" + EscapeSegment(version)},
                       ParseNeoEntries);
    if (list && !list->empty()) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        bool first = out.builds.empty();
        out.builds.push_back(
            {.ID = it->Version,
             .Recommended = first && it->Version.find("beta") == std::string::npos});
        // These paths are what NeoInstallerArtifact later takes as installer_path.
        out.installer_paths[it->Version] = it->InstallerPath;
      }
      return out;
    }
  }
  auto maven = neoMavenVersions(stop, version);
  if (!maven) return Wrapf(maven.error(), "获取 NeoForge 构建列表失败: {}");
  // An empty match is an error here, whereas Forge returns an empty list.
  if (maven->empty())
    return Wrapf(Error("该版本暂无 NeoForge 构建"), "获取 NeoForge 构建列表失败: {}");
  for (auto it = maven->rbegin(); it != maven->rend(); ++it) {
    // On the maven path the newest version is recommended even if it is a beta.
    out.builds.push_back({.ID = *it, .Recommended = out.builds.empty()});
  }
  return out;
}

Result<Artifact> Sources::NeoInstallerArtifact(std::stop_token stop, const std::string& neo_version,
                                               const std::string& installer_path) {
  if (auto s = CheckBuildID(neo_version); !s) return s.error();
  // The path comes from the mirror's list; only a path on the mirror's own host is
  // taken (a value like "@other.host/x" would otherwise change the host).
  std::string path = installer_path.starts_with("/") && !installer_path.starts_with("//")
                         ? installer_path
                         : "/maven" + NeoInstallerPath(neo_version);
  // An empty or host-relative installer_path falls back to "/maven" plus the standard layout. The
  // .sha1 addresses below add the suffix to these same two URLs.
  std::string mirror_url = endpoints_.mirror + path;
  std::string official_url =
      endpoints_.neoforge_maven + "/releases" + NeoInstallerPath(neo_version);
  // The maven repository publishes a checksum beside the installer.
  std::string sha1 = MavenSHA1(stop, Order2(mirror_url + ".sha1", official_url + ".sha1"));
  return Artifact{.URLs = Order2(mirror_url, official_url),
                  .SHA1 = sha1,
                  .FileName = "neoforge-" + neo_version + "-installer.jar",
                  .MinSize = kMinSizeInstaller};
}

}  // namespace th::mcsrc
