// The Fabric metadata service, read from the mirror's copy or the official service
// in the order the download-source setting asks for.
#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

// The same path under the mirror's /fabric-meta prefix and under the official host; Order2 decides
// which of the two comes first.
std::vector<std::string> Sources::fabricURLs(const std::string& path) const {
  return Order2(endpoints_.mirror + "/fabric-meta" + path, endpoints_.fabric_meta + path);
}

Result<std::vector<std::string>> Sources::FabricMCVersions(std::stop_token stop) {
  // Only stable game versions are kept before orderAndFloor sorts and trims them.
  auto list = GetDoc(stop, fabricURLs("/v2/versions/game"), ParseFabricVersions);
  if (!list) return Wrapf(list.error(), "获取 Fabric 版本列表失败: {}");
  std::vector<std::string> ids;
  for (const fabricVersion& v : *list) {
    if (v.Stable) ids.push_back(v.Version);
  }
  return orderAndFloor(stop, ids);
}

Result<std::vector<BuildInfo>> Sources::FabricLoaders(std::stop_token stop,
                                                      const std::string& version) {
  // The version is validated before it enters the URL, and is then escaped as one path segment.
  if (auto s = CheckVersionID(version); !s) return s.error();
  auto list =
      GetDoc(stop, fabricURLs("/v2/versions/loader/" + EscapeSegment(version)), ParseFabricLoaders);
  if (!list) return Wrapf(list.error(), "获取 Fabric Loader 列表失败: {}");
  // An empty loader list is reported as an error that names the game version, not returned as an
  // empty result.
  if (list->empty()) return Errorf("MC {} 暂无 Fabric 支持", version);
  std::vector<BuildInfo> out;
  bool marked = false;
  for (const fabricVersion& v : *list) {
    // Only the first stable loader in service order is recommended. For [0.16.1 unstable, 0.16.0
    // stable, 0.15.11 stable] only 0.16.0 is marked; with no stable loader, none is marked.
    bool recommended = v.Stable && !marked;
    marked = marked || recommended;
    out.push_back({.ID = v.Version, .Recommended = recommended});
  }
  return out;
}

Result<std::string> Sources::FabricInstallerVersion(std::stop_token stop) {
  auto list = GetDoc(stop, fabricURLs("/v2/versions/installer"), ParseFabricVersions);
  if (!list) return Wrapf(list.error(), "获取 Fabric 安装器版本失败: {}");
  if (list->empty()) return Error("Fabric 安装器版本列表为空");
  // The first stable installer wins; if none is stable, the first entry is used.
  for (const fabricVersion& v : *list) {
    if (v.Stable) return v.Version;
  }
  return list->front().Version;
}

Result<Artifact> Sources::FabricServerArtifact(const std::string& version,
                                               const std::string& loader,
                                               const std::string& installer) const {
  // Makes no request; it only validates all three ids and builds the URLs and file name from them.
  if (auto s = CheckVersionID(version); !s) return s.error();
  if (auto s = CheckBuildID(loader); !s) return s.error();
  if (auto s = CheckBuildID(installer); !s) return s.error();
  std::string path = "/v2/versions/loader/" + EscapeSegment(version) + "/" + EscapeSegment(loader) +
                     "/" + EscapeSegment(installer) + "/server/jar";
  return Artifact{.URLs = fabricURLs(path),
                  .FileName = "fabric-server-mc." + version + "-loader." + loader + "-launcher." +
                              installer + ".jar",
                  .MinSize = kMinSizeFabricLauncher};
}

}  // namespace th::mcsrc
