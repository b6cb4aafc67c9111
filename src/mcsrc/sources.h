// Sources: where the game versions, builds and downloads of the twelve server cores
// come from, and the version order that rests on the game maker's manifest.
//
// One `Sources` serves the whole process (the composition root makes it; tests make
// their own against local fakes). It owns the manifest cache (kept 600 s in memory,
// copied to "version_manifest_v2.json" in the cache folder) and the offline index; all
// other reads ask the services afresh. Every method may be called from any thread at
// once; the stop token bounds network waits. Manifest fetches are serialised by one
// lock held across the fetch; the offline index is swapped atomically and read
// without locking.
//
// Which of the public mirror and the official hosts are tried, and in what order,
// follows the download-source setting ("auto", "mirror", "official") read at each
// call. The project services of Paper, Purpur, Leaves, Mohist and Banner are always
// asked directly.
//
// Errors carry complete user-facing sentences; source failures wrap their cause.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dl/fetch.h"
#include "mcsrc/documents.h"
#include "mcsrc/endpoints.h"
#include "mcsrc/manifest.h"
#include "mcsrc/types.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::mcsrc {

// How long a fetched manifest is served from memory.
inline constexpr std::chrono::seconds kManifestTTL{600};
// The cache file's name inside the cache folder.
inline constexpr std::string_view kManifestCacheFile = "version_manifest_v2.json";
// The oldest game version that NeoForge is offered for.
inline constexpr std::string_view kNeoFloor = "1.20.2";

// The manifest and its index, shared read-only.
struct ManifestView {
  std::shared_ptr<const Manifest> manifest;
  std::shared_ptr<const VersionIndex> index;
};

// NeoBuilds: the builds and, when they came from the mirror, each version's
// installer path on the mirror.
struct NeoBuildList {
  std::vector<BuildInfo> builds;
  std::map<std::string, std::string> installer_paths;
};

// The NeoForge version prefixes that belong to one game version: "1.20.2" gives
// "20.2.", "1.21" gives "21.0.", "26.1" gives "26.1." and "26.1-".
std::vector<std::string> mcToNeoPrefixes(std::string_view game_version);

class Sources {
 public:
  struct Options {
    Endpoints endpoints;
    // Folder of the manifest cache file. Default: the application's cache folder.
    std::string cache_dir;
    // Default: the wall clock. Must outlive the Sources.
    const util::Clock* clock = nullptr;
    // The download-source setting. Default: `source` of the application settings.
    std::function<std::string()> source;
    // Client and limits of document reads. Default: the shared client.
    dl::BytesOptions fetch;
  };

  explicit Sources(Options options);
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  const Endpoints& endpoints() const { return endpoints_; }
  // "<cache folder>/version_manifest_v2.json".
  std::string manifestCachePath() const;

  // ---- Game versions, mirror and Java by version ----

  // The manifest and its index: from memory when fetched less than 600 s ago, else
  // online (mirror and official by the setting), else from the cache file. Error:
  // "获取 Minecraft 版本清单失败: %w".
  Result<ManifestView> getManifest(std::stop_token stop);
  // `url` with the first occurrence of each of the game maker's hosts replaced by the
  // mirror's host.
  std::string MirrorSwap(const std::string& url) const;
  // Order2(swapped, url) when MirrorSwap changed the URL, else just `url`.
  std::vector<std::string> URLPair(const std::string& url) const;
  // "official": official only; "mirror": mirror only; else mirror, then official.
  std::vector<std::string> Order2(std::string mirror, std::string official) const;
  // Releases (and snapshots when asked) newest first, down to 1.12.2.
  Result<std::vector<MCVersion>> vanillaVersions(std::stop_token stop, bool snapshots);
  // The latest release id, or "" when the manifest cannot be had.
  std::string LatestRelease(std::stop_token stop);
  // The ids the manifest lists, first occurrence only, not older than 1.12.2, newest
  // first.
  Result<std::vector<std::string>> orderAndFloor(std::stop_token stop,
                                                 const std::vector<std::string>& ids);
  // Errors: "未知的 Minecraft 版本: %s", "获取版本 %s 元数据失败: %w",
  // "版本 %s 没有官方服务端".
  Result<VersionMeta> GetVersionMeta(std::stop_token stop, const std::string& id);
  Artifact VanillaServerArtifact(const VersionMeta& meta) const;

  // ---- PaperMC download API: paper, folia (filtered), velocity, waterfall ----

  Result<std::vector<std::string>> fillVersions(std::stop_token stop, const std::string& project,
                                                bool filtered);
  // Highest id first; an empty list is no error.
  Result<std::vector<fillBuild>> fillBuildList(std::stop_token stop, const std::string& project,
                                               const std::string& version);
  Result<std::vector<BuildInfo>> fillBuilds(std::stop_token stop, const std::string& project,
                                            const std::string& version);
  // `build` "" or "latest" asks the service for its newest build.
  Result<Artifact> fillArtifact(std::stop_token stop, const std::string& project,
                                const std::string& version, const std::string& build);

  // ---- Purpur and Leaves ----

  Result<std::vector<std::string>> PurpurVersions(std::stop_token stop);
  Result<std::vector<BuildInfo>> PurpurBuilds(std::stop_token stop, const std::string& version);
  Result<Artifact> PurpurArtifact(std::stop_token stop, const std::string& version,
                                  const std::string& build);
  Result<std::vector<std::string>> LeavesVersions(std::stop_token stop);
  Result<std::vector<leavesBuild>> leavesBuildList(std::stop_token stop,
                                                   const std::string& version);
  Result<std::vector<BuildInfo>> LeavesBuilds(std::stop_token stop, const std::string& version);
  Result<Artifact> LeavesArtifact(std::stop_token stop, const std::string& version,
                                  const std::string& build);

  // ---- Fabric ----

  std::vector<std::string> fabricURLs(const std::string& path) const;
  Result<std::vector<std::string>> FabricMCVersions(std::stop_token stop);
  Result<std::vector<BuildInfo>> FabricLoaders(std::stop_token stop, const std::string& version);
  Result<std::string> FabricInstallerVersion(std::stop_token stop);
  // Fails only on a value that cannot be put into a path or file name.
  Result<Artifact> FabricServerArtifact(const std::string& version, const std::string& loader,
                                        const std::string& installer) const;

  // ---- Forge ----

  // The promotions; an empty map when they cannot be read.
  std::map<std::string, std::string> forgePromos(std::stop_token stop);
  Result<std::vector<std::string>> ForgeMCVersions(std::stop_token stop);
  Result<std::vector<forgeBuild>> forgeBuildList(std::stop_token stop, const std::string& version);
  Result<std::vector<std::string>> forgeMavenVersions(std::stop_token stop,
                                                      const std::string& version);
  Result<std::vector<BuildInfo>> ForgeBuilds(std::stop_token stop, const std::string& version);
  // SHA-1 from the mirror's build list, else from the maven ".sha1" file, else none.
  Result<Artifact> ForgeInstallerArtifact(std::stop_token stop, const std::string& version,
                                          const std::string& forge_version);

  // ---- NeoForge ----

  Result<std::vector<MCVersion>> NeoMCVersions(std::stop_token stop);
  Result<std::vector<std::string>> neoMavenVersions(std::stop_token stop,
                                                    const std::string& version);
  Result<NeoBuildList> NeoBuilds(std::stop_token stop, const std::string& version);
  // `installer_path` is the mirror's path from NeoBuilds, or "" for the default path.
  // SHA-1 from the maven ".sha1" file when it can be read.
  Result<Artifact> NeoInstallerArtifact(std::stop_token stop, const std::string& neo_version,
                                        const std::string& installer_path);

  // ---- Mohist project API: "mohist" and "banner" ----

  Result<std::vector<std::string>> mohistVersions(std::stop_token stop, const std::string& project);
  // Highest number first; an empty list is "MC %s 暂无 %s 构建".
  Result<std::vector<mohistBuild>> mohistBuildList(std::stop_token stop, const std::string& project,
                                                   const std::string& version);
  Result<std::vector<BuildInfo>> mohistBuilds(std::stop_token stop, const std::string& project,
                                              const std::string& version);
  Result<Artifact> mohistArtifact(std::stop_token stop, const std::string& project,
                                  const std::string& version, const std::string& build);

  // ---- Registry (the table itself is in registry.h) ----

  // Errors: "未知核心类型: %s" and the source's own.
  Result<std::vector<MCVersion>> ListVersions(std::stop_token stop, const std::string& core,
                                              bool snapshots);
  // An empty list for a core without builds.
  Result<std::vector<BuildInfo>> ListBuilds(std::stop_token stop, const std::string& core,
                                            const std::string& version);
  // "核心 %s 不走通用下载流程" for vanilla, fabric, neoforge and forge.
  Result<Artifact> GenericArtifact(std::stop_token stop, const std::string& core,
                                   const std::string& version, const std::string& build);
  // Bare ids as release versions, the manifest's latest release marked.
  std::vector<MCVersion> wrapIDs(std::stop_token stop, const std::vector<std::string>& ids);

  // ---- Version order ----

  // Whether a is the same as or newer than b; unlisted ids give false. The only
  // error is the manifest's.
  Result<bool> NewerOrEqual(std::stop_token stop, const std::string& a, const std::string& b);
  Result<bool> KnownVersion(std::stop_token stop, const std::string& version);
  struct CachedAnswer {
    bool result = false;
    bool known = false;
  };
  // The same question without any network access: from the index of the last good
  // manifest, else from the cache file; {false, false} when neither is there or an
  // id is unlisted.
  CachedAnswer NewerOrEqualCached(const std::string& a, const std::string& b);

 private:
  std::string Source() const;
  // Document reads through the download client with this object's options.
  Result<std::string> GetBytes(std::stop_token stop, const std::vector<std::string>& urls);
  Result<Json> GetJSON(std::stop_token stop, const std::vector<std::string>& urls);
  // Reads a JSON document from `urls` and decodes it with `parse`.
  template <typename Parse>
  auto GetDoc(std::stop_token stop, const std::vector<std::string>& urls, Parse parse)
      -> decltype(parse(std::declval<const Json&>())) {
    auto doc = GetJSON(stop, urls);
    if (!doc) return doc.error();
    return parse(*doc);
  }
  // The first hex digest in a maven checksum file at `urls`, or "".
  std::string MavenSHA1(std::stop_token stop, const std::vector<std::string>& urls);

  const Endpoints endpoints_;
  const std::string cache_dir_;
  const util::Clock* const clock_;
  const std::function<std::string()> source_;
  const dl::BytesOptions fetch_;

  std::mutex manifest_mu_;  // guards the three below; held across the fetch
  std::shared_ptr<const Manifest> manifest_;
  std::shared_ptr<const VersionIndex> index_;
  util::SysTime manifest_at_{};

  std::atomic<std::shared_ptr<const VersionIndex>> offline_index_;
};

}  // namespace th::mcsrc
