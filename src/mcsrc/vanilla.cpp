// The game maker's version manifest (cached in memory and on disk), the vanilla
// version list, the order-and-floor step of the other cores' lists, and one
// version's metadata and server download.
#include <algorithm>
#include <filesystem>

#include "mcsrc/decode.h"
#include "mcsrc/sources.h"
#include "util/files.h"

namespace th::mcsrc {

using internal::Wrapf;

namespace {

// The position of the floor version, or npos when the manifest does not list it.
size_t FloorPos(const VersionIndex& index, std::string_view floor) {
  // The index maps each id to its position in the manifest's version list.
  auto it = index.find(std::string(floor));
  return it == index.end() ? std::string::npos : it->second;
}

// A usable manifest from bytes: decodes and has at least one version.
Result<Manifest> UsableManifest(std::string_view bytes) {
  auto m = DecodeManifest(bytes);
  if (!m) return Error::Wrap("清单解析失败", m.error());
  // A manifest that decodes but lists no versions is refused. Such a manifest is therefore never
  // served and never written over the cache file.
  if (m->Versions.empty()) return Error("清单解析失败");
  return m;
}

}  // namespace

Result<ManifestView> Sources::getManifest(std::stop_token stop) {
  // The lock stays held through the network fetch. Callers that arrive meanwhile wait, then find
  // the new manifest fresh instead of fetching again.
  std::lock_guard lock(manifest_mu_);
  util::SysTime now = clock_->Now();
  // `manifest_` is null until the first success, so the first call always goes out.
  if (manifest_ && now - manifest_at_ < kManifestTTL) return ManifestView{manifest_, index_};

  std::optional<Manifest> got;
  Error err;
  auto bytes =
      GetBytes(stop, URLPair(endpoints_.version_service + "/mc/game/version_manifest_v2.json"));
  if (bytes) {
    auto m = UsableManifest(*bytes);
    if (m) {
      got = std::move(*m);
      // The cache is a convenience: a failed write only costs the offline fallback.
      std::error_code ec;
      std::filesystem::create_directories(cache_dir_, ec);
      (void)util::WriteFileAtomic(manifestCachePath(), *bytes, 0644);
    } else {
      err = m.error();
    }
  } else {
    err = bytes.error();
  }
  // The cache file is tried only after the online read or decode fails. Its own failure is not
  // reported: `err` keeps the online cause.
  if (!got) {
    auto cached = util::ReadFile(manifestCachePath());
    if (cached) {
      auto m = UsableManifest(*cached);
      if (m) got = std::move(*m);
    }
  }
  if (!got) return Wrapf(err, "获取 Minecraft 版本清单失败: {}");

  manifest_ = std::make_shared<const Manifest>(std::move(*got));
  index_ = std::make_shared<const VersionIndex>(IndexManifest(*manifest_));
  // The timestamp is set even when the manifest came from the cache file, so a fallback is served
  // for the full 600 s before another online try.
  manifest_at_ = now;
  // Publishes the index for `NewerOrEqualCached`, which reads it without taking `manifest_mu_`.
  offline_index_.store(index_);
  return ManifestView{manifest_, index_};
}

Result<std::vector<MCVersion>> Sources::vanillaVersions(std::stop_token stop, bool snapshots) {
  auto view = getManifest(stop);
  if (!view) return view.error();
  const Manifest& m = *view->manifest;
  size_t floor = FloorPos(*view->index, kVersionFloor);
  std::vector<MCVersion> out;
  for (size_t i = 0; i < m.Versions.size(); ++i) {
    // Positions past the floor are dropped, and the floor itself is kept. When the manifest does
    // not list the floor, nothing is cut.
    if (floor != std::string::npos && i > floor) break;
    const ManifestVersion& v = m.Versions[i];
    // Types other than "release" and "snapshot" are always skipped; snapshots pass only when asked
    // for.
    if (v.Type != "release" && !(snapshots && v.Type == "snapshot")) continue;
    out.push_back({.ID = v.ID,
                   .Type = v.Type,
                   .Latest = v.ID == m.Latest.Release || v.ID == m.Latest.Snapshot,
                   .ReleaseTime = v.ReleaseTime});
  }
  return out;
}

std::string Sources::LatestRelease(std::stop_token stop) {
  auto view = getManifest(stop);
  return view ? view->manifest->Latest.Release : "";
}

Result<std::vector<std::string>> Sources::orderAndFloor(std::stop_token stop,
                                                        const std::vector<std::string>& ids) {
  auto view = getManifest(stop);
  if (!view) return view.error();
  const VersionIndex& index = *view->index;
  size_t floor = FloorPos(index, kVersionFloor);
  std::vector<std::pair<size_t, std::string>> kept;
  for (const std::string& id : ids) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    if (floor != std::string::npos && it->second > floor) continue;
    // Duplicate input ids are dropped with a linear scan, so the cost grows with the square of the
    // list size.
    bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == id; });
    if (!seen) kept.emplace_back(it->second, id);
  }
  // Sorting by manifest position yields manifest order. Ids the manifest does not list were
  // already skipped.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

Result<VersionMeta> Sources::GetVersionMeta(std::stop_token stop, const std::string& id) {
  auto view = getManifest(stop);
  if (!view) return view.error();
  auto it = view->index->find(id);
  // An unknown id fails before the version file is fetched.
  if (it == view->index->end()) return Errorf("未知的 Minecraft 版本: {}", id);
  const ManifestVersion& entry = view->manifest->Versions[it->second];
  auto file = GetDoc(stop, URLPair(entry.URL), ParseVersionFile);
  if (!file) return Wrapf(file.error(), "获取版本 {} 元数据失败: {}", id);
  int java = static_cast<int>(file->JavaMajor);
  // A version file that gives no Java major falls back to `staticJavaFor` over the index.
  if (java == 0) java = staticJavaFor(*view->index, id);
  if (file->ServerURL.empty()) return Errorf("版本 {} 没有官方服务端", id);
  return VersionMeta{
      .ID = id, .JavaMajor = java, .ServerURL = file->ServerURL, .ServerSHA1 = file->ServerSHA1};
}

Artifact Sources::VanillaServerArtifact(const VersionMeta& meta) const {
  // The file name is always "server.jar". The SHA-1 is whatever the version file gave, and may be
  // empty.
  return Artifact{.URLs = URLPair(meta.ServerURL),
                  .SHA1 = meta.ServerSHA1,
                  .FileName = "server.jar",
                  .MinSize = kMinSizeVanilla};
}

}  // namespace th::mcsrc
