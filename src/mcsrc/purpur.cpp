// The Purpur API (version 2). Always asked directly; nothing is cached.
#include "mcsrc/decode.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"

namespace th::mcsrc {

using internal::Wrapf;

// Failures are wrapped with context, and successful lists go through orderAndFloor.
Result<std::vector<std::string>> Sources::PurpurVersions(std::stop_token stop) {
  auto ids = GetDoc(stop, {endpoints_.purpur_api + "/v2/purpur"}, ParseProjectVersions);
  if (!ids) return Wrapf(ids.error(), "获取 Purpur 版本列表失败: {}");
  return orderAndFloor(stop, *ids);
}

Result<std::vector<BuildInfo>> Sources::PurpurBuilds(std::stop_token stop,
                                                     const std::string& version) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  auto rec = GetDoc(stop, {endpoints_.purpur_api + "/v2/purpur/" + EscapeSegment(version)},
                    ParsePurpurVersion);
  if (!rec) return Wrapf(rec.error(), "获取 Purpur 构建列表失败: {}");
  std::vector<BuildInfo> out;
  // The service order is reversed. Recommended marks the build equal to Latest, not simply the
  // first entry.
  for (auto it = rec->All.rbegin(); it != rec->All.rend(); ++it) {
    out.push_back({.ID = *it, .Recommended = *it == rec->Latest});
  }
  return out;
}

Result<Artifact> Sources::PurpurArtifact(std::stop_token stop, const std::string& version,
                                         const std::string& build) {
  if (auto s = CheckVersionID(version); !s) return s.error();
  std::string base = endpoints_.purpur_api + "/v2/purpur/" + EscapeSegment(version);
  std::string id = build;
  // An empty value or "latest" costs one extra request, to ask the version record for its Latest
  // build.
  if (id.empty() || id == "latest") {
    auto rec = GetDoc(stop, {base}, ParsePurpurVersion);
    if (!rec) return Wrapf(rec.error(), "获取 Purpur 最新构建失败: {}");
    id = rec->Latest;
  }
  // The id names the file, so it is checked also when the service chose it.
  if (auto s = CheckBuildID(id); !s) return s.error();
  std::string address = base + "/" + EscapeSegment(id);
  // The MD5 comes from the build's own record. The download address is that record's address plus
  // "/download".
  auto md5 = GetDoc(stop, {address}, ParsePurpurMD5);
  if (!md5) return Wrapf(md5.error(), "获取 Purpur 构建信息失败: {}");
  // For example, "purpur-1.21.1-2300.jar".
  return Artifact{.URLs = {address + "/download"},
                  .MD5 = *md5,
                  .FileName = "purpur-" + version + "-" + id + ".jar",
                  .MinSize = kMinSizeJar};
}

}  // namespace th::mcsrc
