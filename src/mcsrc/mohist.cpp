// The Mohist project API for the two hybrid cores, projects "mohist" and "banner".
// Always asked directly; nothing is cached.
#include <algorithm>

#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

// The project goes into the URL unescaped. In the registry it is only ever "mohist" or "banner".
Result<std::vector<std::string>> Sources::mohistVersions(std::stop_token stop,
                                                         const std::string& project) {
  auto ids = GetDoc(stop, {endpoints_.mohist_api + "/project/" + project + "/versions"},
                    ParseMohistVersions);
  if (!ids) return Wrapf(ids.error(), "获取 {} 版本列表失败: {}", project);
  return orderAndFloor(stop, *ids);
}

// The version is checked and escaped before use. An empty list is an error, and the descending ID
// sort lets callers take begin() as the newest build.
Result<std::vector<mohistBuild>> Sources::mohistBuildList(std::stop_token stop,
                                                          const std::string& project,
                                                          const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  std::string url =
      endpoints_.mohist_api + "/project/" + project + "/" + EscapeSegment(version) + "/builds";
  auto builds = GetDoc(stop, {url}, ParseMohistBuilds);
  if (!builds) return Wrapf(builds.error(), "获取 {} 构建列表失败: {}", project);
  if (builds->empty()) return Errorf("MC {} 暂无 {} 构建", version, project);
  std::stable_sort(builds->begin(), builds->end(),
                   [](const mohistBuild& a, const mohistBuild& b) { return a.ID > b.ID; });
  return builds;
}

Result<std::vector<BuildInfo>> Sources::mohistBuilds(std::stop_token stop,
                                                     const std::string& project,
                                                     const std::string& version) {
  // Errors from mohistBuildList already carry context, so they pass through unchanged.
  auto list = mohistBuildList(stop, project, version);
  if (!list) return list.error();
  std::vector<BuildInfo> out;
  for (const mohistBuild& b : *list) {
    // An RFC 3339 stamp begins with its date in the stamp's own offset.
    out.push_back({.ID = std::to_string(b.ID),
                   .Label = b.BuildDate.substr(0, 10),
                   .Recommended = out.empty()});
  }
  return out;
}

Result<Artifact> Sources::mohistArtifact(std::stop_token stop, const std::string& project,
                                         const std::string& version, const std::string& build) {
  // An empty value or "latest" picks begin(). Any other build must pass CheckBuildID even though
  // it is only compared here.
  bool latest = build.empty() || build == "latest";
  if (!latest) {
    if (auto s = CheckBuildID(build); !s) return s.error();
  }
  auto list = mohistBuildList(stop, project, version);
  if (!list) return list.error();
  auto it =
      latest ? list->begin() : std::find_if(list->begin(), list->end(), [&](const mohistBuild& b) {
        // IDs are compared as decimal text, so a zero-padded request finds nothing.
        return std::to_string(b.ID) == build;
      });
  if (it == list->end()) return Errorf("未找到 {} 构建 #{}", project, build);
  // The number comes from the service's build, not the caller's text.
  std::string number = std::to_string(it->ID);
  std::string url = endpoints_.mohist_api + "/project/" + project + "/" + EscapeSegment(version) +
                    "/builds/" + number + "/download";
  // The file name joins the project, the version and the build number, for example
  // "mohist-1.20.1-123.jar". The version already passed CheckVersionID inside mohistBuildList.
  return Artifact{.URLs = {url},
                  .SHA256 = it->FileSHA256,
                  .FileName = project + "-" + version + "-" + number + ".jar",
                  .MinSize = kMinSizeJar};
}

}  // namespace th::mcsrc
