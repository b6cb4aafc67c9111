// The Leaves API (version 2). Always asked directly; nothing is cached.
#include <algorithm>

#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

// Failures are wrapped with context. Successful lists are reordered and cut by orderAndFloor.
Result<std::vector<std::string>> Sources::LeavesVersions(std::stop_token stop) {
  auto ids = GetDoc(stop, {endpoints_.leaves_api + "/v2/projects/leaves"}, ParseProjectVersions);
  if (!ids) return Wrapf(ids.error(), "获取 Leaves 版本列表失败: {}");
  return orderAndFloor(stop, *ids);
}

// The version is checked before it is placed in the URL. An empty build list is an error, so
// callers may take begin() as the highest build after the descending sort.
Result<std::vector<leavesBuild>> Sources::leavesBuildList(std::stop_token stop,
                                                          const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  std::string url =
      endpoints_.leaves_api + "/v2/projects/leaves/versions/" + EscapeSegment(version) + "/builds";
  auto builds = GetDoc(stop, {url}, ParseLeavesBuilds);
  if (!builds) return Wrapf(builds.error(), "获取 Leaves 构建列表失败: {}");
  if (builds->empty()) return Errorf("MC {} 暂无 Leaves 构建", version);
  std::stable_sort(builds->begin(), builds->end(),
                   [](const leavesBuild& a, const leavesBuild& b) { return a.Build > b.Build; });
  return builds;
}

Result<std::vector<BuildInfo>> Sources::LeavesBuilds(std::stop_token stop,
                                                     const std::string& version) {
  auto list = leavesBuildList(stop, version);
  if (!list) return list.error();
  std::vector<BuildInfo> out;
  for (const leavesBuild& b : *list) {
    // Only the first entry, which is the highest build, is marked recommended. The label is the
    // build's channel.
    out.push_back({.ID = std::to_string(b.Build), .Label = b.Channel, .Recommended = out.empty()});
  }
  return out;
}

Result<Artifact> Sources::LeavesArtifact(std::stop_token stop, const std::string& version,
                                         const std::string& build) {
  // An empty value or "latest" selects the newest build. That literal never reaches a URL, so it
  // skips CheckBuildID.
  bool latest = build.empty() || build == "latest";
  if (!latest) {
    if (auto s = CheckBuildID(build); !s) return s.error();
  }
  auto list = leavesBuildList(stop, version);
  if (!list) return list.error();
  auto it =
      latest ? list->begin() : std::find_if(list->begin(), list->end(), [&](const leavesBuild& b) {
        // Builds are compared as decimal text, so "0123" never matches build 123.
        return std::to_string(b.Build) == build;
      });
  if (it == list->end()) return Errorf("未找到 Leaves 构建 #{}", build);
  if (it->AppName.empty()) return Errorf("Leaves 构建 #{} 缺少下载信息", it->Build);
  // The service's AppName may hold directories. Only its base name becomes the local file name,
  // and that name must pass CheckFileName. The full AppName is escaped as one URL segment.
  std::string file = BaseName(it->AppName);
  if (auto s = CheckFileName(file); !s) return s.error();
  std::string url = endpoints_.leaves_api + "/v2/projects/leaves/versions/" +
                    EscapeSegment(version) + "/builds/" + std::to_string(it->Build) +
                    "/downloads/" + EscapeSegment(it->AppName);
  // Leaves supplies a SHA-256, so that is the checksum set here.
  return Artifact{.URLs = {url}, .SHA256 = it->AppSHA256, .FileName = file, .MinSize = kMinSizeJar};
}

}  // namespace th::mcsrc
