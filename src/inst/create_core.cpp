// The core's files of a new server, by core: what is downloaded, under which cache
// kind, under which name in the server folder, and which launch target it gives.
#include <fmt/format.h>

#include "inst/create_files.h"
#include "inst/manager.h"
#include "mcsrc/sources.h"
#include "tasks/task.h"

namespace th::inst {

namespace {

// A loader build for a request that left it empty: the recommended one, else the first.
Result<std::string> PickBuild(const Result<std::vector<mcsrc::BuildInfo>>& builds) {
  // A failed build lookup passes its error on unchanged.
  if (!builds) return builds.error();
  if (builds->empty()) return Error("没有可用的构建");
  for (const auto& b : *builds) {
    // The first build marked Recommended, in list order, wins. With none marked, the first listed
    // is used.
    if (b.Recommended) return b.ID;
  }
  return builds->front().ID;
}

}  // namespace

Status Manager::fetchCore(std::stop_token stop, tasks::Task& task, const std::string& dir,
                          Settings& s, const mcsrc::VersionMeta& meta, std::string* installer) {
  mcsrc::Sources& src = sources();
  // The official server jar is cached per game version, so Fabric, Forge and NeoForge reuse the
  // same cached download.
  const std::string vanilla_kind = "vanilla/" + s.MC;
  auto fetch_vanilla = [&](std::string_view target) {
    return FetchArtifact(stop, task, vanilla_kind, dir, target, src.VanillaServerArtifact(meta));
  };

  if (s.Core == "vanilla") {
    s.LaunchTarget = "jar:server.jar";
    return fetch_vanilla("server.jar");
  }

  if (s.Core == "fabric") {
    auto installer_version = src.FabricInstallerVersion(stop);
    if (!installer_version) return installer_version.error();
    // "latest" is handled like empty: it is replaced by a concrete loader build, so the settings
    // never keep "latest".
    if (s.Build.empty() || s.Build == "latest") {
      auto loader = PickBuild(src.FabricLoaders(stop, s.MC));
      if (!loader) return loader.error();
      s.Build = *loader;
    }
    auto launcher = src.FabricServerArtifact(s.MC, s.Build, *installer_version);
    if (!launcher) return launcher.error();
    if (Status st = FetchArtifact(stop, task, "fabric", dir, launcher->FileName, *launcher); !st) {
      return st;
    }
    task.Log("预下载原版服务端供 Fabric 使用");
    // The Fabric launcher runs "server.jar", which is what writeFabricLauncherProps points it to.
    if (Status st = fetch_vanilla("server.jar"); !st) return st;
    if (Status st = writeFabricLauncherProps(dir); !st) return st;
    s.LaunchTarget = "jar:" + launcher->FileName;
    return Ok();
  }

  if (s.Core == "forge" || s.Core == "neoforge") {
    const bool forge = s.Core == "forge";
    std::map<std::string, std::string> mirror_paths;
    if (!forge) {
      auto builds = src.NeoBuilds(stop, s.MC);
      if (!builds) return builds.error();
      // NeoForge's installer paths come from the build listing and are looked up by build below. A
      // build missing from the map gives an empty path through operator[].
      mirror_paths = builds->installer_paths;
      if (s.Build.empty()) {
        auto picked = PickBuild(builds->builds);
        if (!picked) return picked.error();
        s.Build = *picked;
      }
    } else if (s.Build.empty()) {
      auto picked = PickBuild(src.ForgeBuilds(stop, s.MC));
      if (!picked) return picked.error();
      s.Build = *picked;
    }
    auto art = forge ? src.ForgeInstallerArtifact(stop, s.MC, s.Build)
                     : src.NeoInstallerArtifact(stop, s.Build, mirror_paths[s.Build]);
    if (!art) return art.error();
    if (Status st = FetchArtifact(stop, task, s.Core, dir, art->FileName, *art); !st) return st;
    *installer = art->FileName;
    if (forge) {
      // Old installers fetch the official jar themselves, slowly: it is placed first.
      auto newer = src.NewerOrEqual(stop, s.MC, "1.17");
      // A failed version comparison, or 1.17 and later, skips the pre-placement. Neither case
      // fails the creation.
      if (!newer || *newer) return Ok();
      task.Log("预放置原版服务端（加速安装器）");
      return fetch_vanilla(fmt::format("minecraft_server.{}.jar", s.MC));
    }
    task.Log("预放置原版服务端（加速安装器）");
    // For example, MC "1.20.1" gives "libraries/net/minecraft/server/1.20.1/server-1.20.1.jar",
    // where {0} repeats the version.
    return fetch_vanilla(fmt::format("libraries/net/minecraft/server/{0}/server-{0}.jar", s.MC));
  }

  // Every other core is one jar, cached under the core's name and saved as "server.jar".
  auto art = src.GenericArtifact(stop, s.Core, s.MC, s.Build);
  if (!art) return art.error();
  s.LaunchTarget = "jar:server.jar";
  return FetchArtifact(stop, task, s.Core, dir, "server.jar", *art);
}

}  // namespace th::inst
