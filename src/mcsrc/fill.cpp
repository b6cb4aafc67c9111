// The PaperMC download API (version 3) for paper, folia, velocity and waterfall.
// Always asked directly; nothing is cached.
#include <algorithm>

#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

namespace {

// An empty build or "latest" both select the newest build.
bool IsLatest(const std::string& build) { return build.empty() || build == "latest"; }

}  // namespace

// With filtered set, ids containing "-rc", "-pre" or "snapshot" are dropped (for example
// "1.21-pre1") before orderAndFloor. Unfiltered ids come back in service order.
Result<std::vector<std::string>> Sources::fillVersions(std::stop_token stop,
                                                       const std::string& project, bool filtered) {
  std::string base = endpoints_.paper_api + "/v3/projects/" + project;
  // Only the one API host is asked; there is no mirror fallback for this service.
  auto ids = GetDoc(stop, {base + "/versions"}, ParseFillVersions);
  if (!ids) return Wrapf(ids.error(), "获取 {} 版本列表失败: {}", project);
  if (!filtered) return ids;
  std::vector<std::string> kept;
  for (std::string& id : *ids) {
    bool pre = id.find("-rc") != std::string::npos || id.find("-pre") != std::string::npos ||
               id.find("snapshot") != std::string::npos;
    if (!pre) kept.push_back(std::move(id));
  }
  return orderAndFloor(stop, kept);
}

Result<std::vector<fillBuild>> Sources::fillBuildList(std::stop_token stop,
                                                      const std::string& project,
                                                      const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  std::string url = endpoints_.paper_api + "/v3/projects/" + project + "/versions/" +
                    EscapeSegment(version) + "/builds";
  auto builds = GetDoc(stop, {url}, ParseFillBuilds);
  if (!builds) return Wrapf(builds.error(), "获取 {} 构建列表失败: {}", project);
  // Sorted by descending ID so the newest build comes first; the sort is stable, so equal IDs keep
  // the service's order.
  std::stable_sort(builds->begin(), builds->end(),
                   [](const fillBuild& a, const fillBuild& b) { return a.ID > b.ID; });
  return builds;
}

Result<std::vector<BuildInfo>> Sources::fillBuilds(std::stop_token stop, const std::string& project,
                                                   const std::string& version) {
  auto list = fillBuildList(stop, project, version);
  if (!list) return list.error();
  std::vector<BuildInfo> out;
  for (const fillBuild& b : *list) {
    // out.empty() is true only for the first entry, so only the highest ID is recommended.
    out.push_back({.ID = std::to_string(b.ID), .Label = b.Channel, .Recommended = out.empty()});
  }
  return out;
}

Result<Artifact> Sources::fillArtifact(std::stop_token stop, const std::string& project,
                                       const std::string& version, const std::string& build) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  // "latest" and "" skip CheckBuildID, because they select the newest build rather than naming
  // one.
  if (!IsLatest(build)) {
    if (auto s = CheckBuildID(build); !s) return s.error();
  }
  fillBuild chosen;
  // The newest build is fetched from builds/latest. A named build is matched against the full list
  // by the decimal text of its ID, so "0042" does not match build 42.
  if (IsLatest(build)) {
    std::string url = endpoints_.paper_api + "/v3/projects/" + project + "/versions/" +
                      EscapeSegment(version) + "/builds/latest";
    auto latest = GetDoc(stop, {url}, ParseFillBuild);
    if (!latest) return Wrapf(latest.error(), "获取 {} 最新构建失败: {}", project);
    chosen = std::move(*latest);
  } else {
    auto list = fillBuildList(stop, project, version);
    if (!list) return list.error();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const fillBuild& b) { return std::to_string(b.ID) == build; });
    if (it == list->end()) return Errorf("未找到 {} 构建 #{}", project, build);
    chosen = std::move(*it);
  }
  // Only the "server:default" download is used; if it is missing or has an empty URL, that is an
  // error.
  auto d = chosen.Downloads.find("server:default");
  if (d == chosen.Downloads.end() || d->second.URL.empty()) {
    return Errorf("{} 构建 #{} 缺少服务端下载信息", project, chosen.ID);
  }
  // The file name is the base name of the published download name, checked before it is used as a
  // local file name.
  std::string file = BaseName(d->second.Name);
  if (auto s = CheckFileName(file); !s) return s.error();
  return Artifact{.URLs = {d->second.URL},
                  .SHA256 = d->second.SHA256,
                  .FileName = file,
                  .MinSize = kMinSizePaperFamily};
}

}  // namespace th::mcsrc
