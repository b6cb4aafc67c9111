// The core table and its binding to the sources.
#include "mcsrc/registry.h"

#include <stop_token>

#include "mcsrc/sources.h"

namespace th::mcsrc {

namespace {

using VersionsFn = Result<std::vector<MCVersion>> (*)(Sources&, std::stop_token, bool);
using BuildsFn = Result<std::vector<BuildInfo>> (*)(Sources&, std::stop_token, const std::string&);
using ArtifactFn = Result<Artifact> (*)(Sources&, std::stop_token, const std::string&,
                                        const std::string&);
using IDsFn = Result<std::vector<std::string>> (*)(Sources&, std::stop_token);

// One registry entry; Builds and Artifact may be absent.
struct coreImpl {
  // This is what Cores() returns for the entry.
  CoreInfo Info;
  // 0 means no fixed Java major. Only the proxies set one, 21 and 17.
  int FixedJava = 0;
  // Every entry sets this, and ListVersions calls it without a null check.
  VersionsFn Versions = nullptr;
  // When this is null, ListBuilds returns an empty list, as it does for vanilla.
  BuildsFn Builds = nullptr;
  // Vanilla, Fabric, NeoForge and Forge leave this null, so GenericArtifact returns an error for
  // them.
  ArtifactFn Artifact = nullptr;
};

// Turns an id-list source into a version list; the snapshots flag does not apply.
template <IDsFn ids>
Result<std::vector<MCVersion>> wrapIDVersions(Sources& s, std::stop_token stop, bool) {
  auto list = ids(s, stop);
  if (!list) return list.error();
  // Every id is marked as a release, and the entry matching LatestRelease is flagged as latest.
  return s.wrapIDs(stop, *list);
}

// The bindings of the four PaperMC projects and the two Mohist projects.
template <const char* project, bool filtered>
Result<std::vector<std::string>> FillIDs(Sources& s, std::stop_token stop) {
  // `filtered` is true for Paper and Folia and false for the two proxies.
  return s.fillVersions(stop, project, filtered);
}
template <const char* project>
Result<std::vector<BuildInfo>> FillBuilds(Sources& s, std::stop_token stop, const std::string& v) {
  return s.fillBuilds(stop, project, v);
}
template <const char* project>
Result<Artifact> FillArtifact(Sources& s, std::stop_token stop, const std::string& v,
                              const std::string& b) {
  return s.fillArtifact(stop, project, v, b);
}
template <const char* project>
Result<std::vector<std::string>> MohistIDs(Sources& s, std::stop_token stop) {
  return s.mohistVersions(stop, project);
}
template <const char* project>
Result<std::vector<BuildInfo>> MohistBuilds(Sources& s, std::stop_token stop,
                                            const std::string& v) {
  return s.mohistBuilds(stop, project, v);
}
template <const char* project>
Result<Artifact> MohistArtifact(Sources& s, std::stop_token stop, const std::string& v,
                                const std::string& b) {
  return s.mohistArtifact(stop, project, v, b);
}

constexpr char kPaper[] = "paper";
constexpr char kFolia[] = "folia";
constexpr char kVelocity[] = "velocity";
constexpr char kWaterfall[] = "waterfall";
constexpr char kMohist[] = "mohist";
constexpr char kBanner[] = "banner";

// A source method bound as a plain function of the table: Bind<&Sources::X>::Fn.
template <auto method>
struct Bind;
// The partial specialization deduces the return and parameter types from the member pointer. Each
// Sources method whose first parameter is a stop_token then becomes a plain function with the
// table's pointer types.
template <typename R, typename... Args, R (Sources::*method)(std::stop_token, Args...)>
struct Bind<method> {
  static R Fn(Sources& s, std::stop_token stop, Args... args) { return (s.*method)(stop, args...); }
};

// NeoForge ignores the snapshots flag.
Result<std::vector<MCVersion>> NeoVersions(Sources& s, std::stop_token stop, bool) {
  return s.NeoMCVersions(stop);
}
// The registry offers NeoForge's build list only, without the installer paths.
Result<std::vector<BuildInfo>> NeoBuilds(Sources& s, std::stop_token stop, const std::string& v) {
  // The installer_paths map is dropped. The registry's generic flow offers only the build list.
  auto list = s.NeoBuilds(stop, v);
  if (!list) return list.error();
  return std::move(list->builds);
}

// The function-local static is built once on first use, and the language makes that initialization
// thread-safe. Its order is the order Cores() returns.
const std::vector<coreImpl>& Table() {
  static const std::vector<coreImpl> table = {
      {{"vanilla", "Vanilla 原版", "纯净", "Mojang 官方服务端，原汁原味", "game"},
       0,
       Bind<&Sources::vanillaVersions>::Fn},
      {{"paper", "Paper", "插件", "最流行的高性能插件服务端", "game"},
       0,
       wrapIDVersions<FillIDs<kPaper, true>>,
       FillBuilds<kPaper>,
       FillArtifact<kPaper>},
      {{"purpur", "Purpur", "插件+", "Paper 分支，更多可调项与特性", "game"},
       0,
       wrapIDVersions<Bind<&Sources::PurpurVersions>::Fn>,
       Bind<&Sources::PurpurBuilds>::Fn,
       Bind<&Sources::PurpurArtifact>::Fn},
      {{"leaves", "Leaves", "插件·仿原版", "Paper 分支，修复原版特性（刷铁轨等），国人维护",
        "game"},
       0,
       wrapIDVersions<Bind<&Sources::LeavesVersions>::Fn>,
       Bind<&Sources::LeavesBuilds>::Fn,
       Bind<&Sources::LeavesArtifact>::Fn},
      {{"folia", "Folia", "插件·多线程", "Paper 官方多线程分支，适合大量玩家分散场景", "game"},
       0,
       wrapIDVersions<FillIDs<kFolia, true>>,
       FillBuilds<kFolia>,
       FillArtifact<kFolia>},
      {{"fabric", "Fabric", "模组·轻量", "轻量模组加载器，启动快、更新快", "game"},
       0,
       wrapIDVersions<Bind<&Sources::FabricMCVersions>::Fn>,
       Bind<&Sources::FabricLoaders>::Fn},
      {{"neoforge", "NeoForge", "模组·主流", "1.20.2+ 模组生态主流（Forge 的社区继任者）", "game"},
       0,
       NeoVersions,
       NeoBuilds},
      {{"forge", "Forge", "模组·经典", "经典模组加载器，适合 1.20.1 及更早的整合包", "game"},
       0,
       wrapIDVersions<Bind<&Sources::ForgeMCVersions>::Fn>,
       Bind<&Sources::ForgeBuilds>::Fn},
      {{"mohist", "Mohist", "混合·Forge+插件", "Forge 模组与 Bukkit 插件共存，整合包服首选之一",
        "hybrid"},
       0,
       wrapIDVersions<MohistIDs<kMohist>>,
       MohistBuilds<kMohist>,
       MohistArtifact<kMohist>},
      {{"banner", "Banner", "混合·Fabric+插件", "Mohist 团队出品，Fabric 模组与 Bukkit 插件共存",
        "hybrid"},
       0,
       wrapIDVersions<MohistIDs<kBanner>>,
       MohistBuilds<kBanner>,
       MohistArtifact<kBanner>},
      {{"velocity", "Velocity", "代理·主流", "PaperMC 出品的现代群组代理端，搭配多后端服使用",
        "proxy"},
       21,
       wrapIDVersions<FillIDs<kVelocity, false>>,
       FillBuilds<kVelocity>,
       FillArtifact<kVelocity>},
      {{"waterfall", "Waterfall", "代理·经典", "BungeeCord 分支（已停更但仍可用），老群组服兼容",
        "proxy"},
       17,
       wrapIDVersions<FillIDs<kWaterfall, false>>,
       FillBuilds<kWaterfall>,
       FillArtifact<kWaterfall>},
  };
  return table;
}

// Linear scan by ID. The first match is returned, and null is returned for an unknown core.
const coreImpl* Find(std::string_view core) {
  for (const coreImpl& c : Table()) {
    if (c.Info.ID == core) return &c;
  }
  return nullptr;
}

Error UnknownCore(std::string_view core) { return Errorf("未知核心类型: {}", core); }

}  // namespace

std::vector<CoreInfo> Cores() {
  std::vector<CoreInfo> out;
  for (const coreImpl& c : Table()) out.push_back(c.Info);
  return out;
}

bool ValidCore(std::string_view core) { return Find(core) != nullptr; }

CoreKind KindOf(std::string_view core) {
  const coreImpl* c = Find(core);
  // An unknown core counts as "game".
  return c != nullptr ? c->Info.Kind : "game";
}

int FixedJavaOf(std::string_view core) {
  const coreImpl* c = Find(core);
  // An unknown core has no fixed Java, the same as a listed core with 0.
  return c != nullptr ? c->FixedJava : 0;
}

Result<std::vector<MCVersion>> Sources::ListVersions(std::stop_token stop, const std::string& core,
                                                     bool snapshots) {
  const coreImpl* c = Find(core);
  if (c == nullptr) return UnknownCore(core);
  return c->Versions(*this, stop, snapshots);
}

Result<std::vector<BuildInfo>> Sources::ListBuilds(std::stop_token stop, const std::string& core,
                                                   const std::string& version) {
  const coreImpl* c = Find(core);
  if (c == nullptr) return UnknownCore(core);
  // A core without a build list gives an empty list, not an error.
  if (c->Builds == nullptr) return std::vector<BuildInfo>{};
  return c->Builds(*this, stop, version);
}

Result<Artifact> Sources::GenericArtifact(std::stop_token stop, const std::string& core,
                                          const std::string& version, const std::string& build) {
  const coreImpl* c = Find(core);
  if (c == nullptr) return UnknownCore(core);
  // Cores without an Artifact function are downloaded by their own flow.
  if (c->Artifact == nullptr) return Errorf("核心 {} 不走通用下载流程", core);
  return c->Artifact(*this, stop, version, build);
}

std::vector<MCVersion> Sources::wrapIDs(std::stop_token stop, const std::vector<std::string>& ids) {
  std::string latest = LatestRelease(stop);
  std::vector<MCVersion> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // Type is always "release", whatever the id. An empty LatestRelease marks no entry as latest.
    out.push_back({.ID = id, .Type = "release", .Latest = !latest.empty() && id == latest});
  }
  return out;
}

}  // namespace th::mcsrc
