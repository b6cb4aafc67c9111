// What a server's mods folder holds of the companion and its dependencies, the client
// list, the install plan, and the manifest the service loads once.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/endpoints.h"
#include "companion/install.h"
#include "companion/service.h"
#include "companion/version_range.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace th::companion {

namespace fs = std::filesystem;

// Fixed errors are compared by identity through Is, so these two objects are what callers test
// against.
const Error errGone = Error::Fixed("下载不到（这个版本可能已经被作者删掉了）");
const Error errRunningReplace =
    Error::Fixed("服务器运行中不能替换已经装着的模组（文件被服务器占用）：先停服再安装");

// Version and disabled are left out when empty or false; keep is always written.
OrderedJson ToJson(const ModFile& f) {
  OrderedJson j{{"file", f.File}};
  if (!f.Version.empty()) j["version"] = f.Version;
  if (f.Disabled) j["disabled"] = true;
  j["keep"] = f.Keep;
  return j;
}

OrderedJson ToJson(const ModStatus& m) {
  OrderedJson files = OrderedJson::array();
  for (const ModFile& f : m.Files) files.push_back(ToJson(f));
  OrderedJson j{{"id", m.ID}, {"name", m.Name}, {"kind", m.Kind}, {"state", m.State}};
  if (!m.Version.empty()) j["version"] = m.Version;
  j["want"] = m.Want;
  if (!m.Range.empty()) j["range"] = m.Range;
  j["file"] = m.File;
  j["size"] = m.Size;
  j["files"] = std::move(files);
  j["license"] = m.License;
  if (!m.Page.empty()) j["page"] = m.Page;
  return j;
}

OrderedJson ToJson(const InstallView& v) {
  OrderedJson j{{"supported", v.Supported}};
  // inBuild appears only when false, so a missing key means true.
  if (!v.InBuild) j["inBuild"] = false;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.Loader.empty()) j["loader"] = v.Loader;
  if (!v.MC.empty()) j["mc"] = v.MC;
  if (!v.LoaderWarn.empty()) j["loaderWarn"] = v.LoaderWarn;
  if (v.Java != 0) j["java"] = v.Java;
  OrderedJson mods = OrderedJson::array();
  for (const ModStatus& m : v.Mods) mods.push_back(ToJson(m));
  j["mods"] = std::move(mods);
  j["ready"] = v.Ready;
  j["needed"] = v.Needed;
  j["download"] = v.Download;
  return j;
}

OrderedJson ToJson(const ClientMod& c) {
  OrderedJson j{{"id", c.ID}, {"name", c.Name}, {"version", c.Version}};
  if (!c.File.empty()) j["file"] = c.File;
  j["required"] = c.Required;
  if (!c.Page.empty()) j["page"] = c.Page;
  if (!c.License.empty()) j["license"] = c.License;
  return j;
}

// Status, Files and View are not serialised.
OrderedJson ToJson(const InstallPlan& p) {
  return OrderedJson{{"inst", p.Inst},     {"write", p.Write}, {"download", p.Download},
                     {"remove", p.Remove}, {"bytes", p.Bytes}, {"running", p.Running},
                     {"noop", p.Noop}};
}

OrderedJson ToJson(const InstallResult& r) {
  OrderedJson j{{"installed", r.Installed}, {"removed", r.Removed}};
  if (!r.Fallback.empty()) j["fallback"] = r.Fallback;
  j["restart"] = r.Restart;
  j["install"] = ToJson(r.Install);
  return j;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// False when either list is empty.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return contains(b, x); });
}

bool hasEnabled(const std::vector<ModFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const ModFile& f) { return !f.Disabled; });
}

std::string loaderOf(const std::string& core) {
  // Only forge and neoforge yield a loader; every other core gives "", which makes supported
  // return a reason.
  return core == "forge" || core == "neoforge" ? core : "";
}

std::string loaderName(const std::string& id) {
  static const std::pair<const char*, const char*> names[] = {
      {"forge", "Forge"}, {"neoforge", "NeoForge"}, {"fabric", "Fabric"},
      {"paper", "Paper"}, {"mohist", "Mohist"},     {"vanilla", "原版"}};
  for (const auto& [k, v] : names) {
    if (id == k) return v;
  }
  // An unknown id is shown as it is.
  return id;
}

std::string modrinthPage(const std::string& web, const jar::Dependency& d) {
  return web + "/mod/" + d.Modrinth.Slug + "/version/" + d.Modrinth.Tested.VersionID;
}

jar::Dependency depByID(const jar::Jar& j, const std::string& modID) {
  for (const jar::Dependency& d : j.Dependencies) {
    if (d.ModID == modID) return d;
  }
  // An unknown id gives a default Dependency.
  return {};
}

std::string sha512Hex(std::string_view bytes) {
  return util::HashHex(util::Digest::kSHA512, bytes);
}

bool isOurs(const std::string& modID, const modinfo::Mod& mod) {
  // The file-name prefix is compared case-insensitively, so a renamed or differently cased
  // companion jar is still recognised.
  return util::ToLowerASCII(mod.File).starts_with("tarnhold-companion-") || mod.ID == modID ||
         contains(mod.Also, modID);
}

Target supported(const jar::Manifest& m, const std::string& core, const std::string& mc) {
  if (const std::string loader = loaderOf(core); !loader.empty()) {
    if (const jar::Jar* j = m.Find(loader, mc)) return {.Jar = j};
  }
  std::vector<std::string> have;
  // The reason lists every jar in the manifest as "Loader MC", joined with "、".
  for (const jar::Jar& j : m.Jars) have.push_back(loaderName(j.Loader) + " " + j.Minecraft);
  return {.Reason = fmt::format(
              "AI 伙伴现在只支持 {}（这台是 {} {}）：伙伴模组用到了 Minecraft 的类，每个加载器、"
              "每个 MC 版本要各编一个 jar",
              util::Join(have, "、"), loaderName(core), mc)};
}

namespace {

ModFile fileOf(const modinfo::Mod& mod) {
  // A disabled file is always kept, so an install never deletes it.
  return ModFile{
      .File = mod.File, .Version = mod.Version, .Disabled = mod.Disabled, .Keep = mod.Disabled};
}

// Only an enabled file named InstallName whose SHA-256 matches the embedded jar makes the state
// "ok"; reading one byte over Size makes a longer file fail the hash. Any other enabled file makes
// it "outdated", and disabled files alone leave it "missing".
ModStatus companionEntry(const jar::Manifest& m, const std::string& mods, const jar::Jar& j,
                         const std::vector<modinfo::Mod>& found) {
  ModStatus e{.ID = m.Mod.ID,
              .Name = m.Mod.Name,
              .Kind = "companion",
              .State = "missing",
              .Want = m.Mod.Version,
              .File = j.InstallName,
              .Size = j.Size,
              .License = m.Mod.License};
  for (const modinfo::Mod& mod : found) {
    if (!isOurs(m.Mod.ID, mod)) continue;
    ModFile f = fileOf(mod);
    if (!mod.Disabled) {
      // The first enabled version is shown until a verified file replaces it.
      if (e.Version.empty()) e.Version = mod.Version;
      if (mod.File == j.InstallName) {
        auto bytes = util::ReadFile(fs::path(mods) / mod.File, static_cast<size_t>(j.Size) + 1);
        if (bytes && jar::sha256Hex(*bytes) == j.SHA256) {
          f.Keep = true;
          e.State = "ok";
          e.Version = mod.Version;
        }
      }
    }
    e.Files.push_back(std::move(f));
  }
  if (e.State != "ok" && hasEnabled(e.Files)) e.State = "outdated";
  return e;
}

ModStatus dependencyEntry(const jar::Dependency& d, const std::vector<modinfo::Mod>& found,
                          const std::string& web) {
  const jar::Pinned& pin = d.Modrinth.Tested;
  ModStatus e{.ID = d.ModID,
              .Name = d.Name,
              .Kind = "dependency",
              .State = "missing",
              .Want = pin.ModVersion,
              .Range = d.VersionRange,
              .File = pin.File,
              .Size = pin.Size,
              .License = d.License,
              .Page = modrinthPage(web, d)};
  // Rank 2 is the pinned version, 1 is within VersionRange, 0 is neither. With a strict `>`, the
  // first file at the best rank is kept: for enabled 1.0 (outside), 1.2 (in range) and 1.3
  // (pinned), 1.3 is kept, the state is "ok", and the other two are removed.
  int best = 0;
  std::optional<size_t> chosen;
  for (const modinfo::Mod& mod : found) {
    if (mod.ID != d.ModID && !contains(mod.Also, d.ModID)) continue;
    e.Files.push_back(fileOf(mod));
    if (mod.Disabled) continue;
    const int rank = mod.Version == pin.ModVersion          ? 2
                     : InRange(mod.Version, d.VersionRange) ? 1
                                                            : 0;
    if (rank > best) {
      best = rank;
      chosen = e.Files.size() - 1;
    }
  }
  // With no enabled file in rank 1 or 2, the first enabled file's version is reported as
  // "outdated"; if there is none, the state stays "missing".
  if (!chosen) {
    for (const ModFile& f : e.Files) {
      if (!f.Disabled) {
        e.State = "outdated";
        e.Version = f.Version;
        break;
      }
    }
    return e;
  }
  e.Files[*chosen].Keep = true;
  e.Version = e.Files[*chosen].Version;
  e.State = best == 2 ? "ok" : "inrange";
  return e;
}

bool settled(const ModStatus& m) { return m.State == "ok" || m.State == "inrange"; }

}  // namespace

// A folder read error is passed on; otherwise the companion is first and the dependencies follow
// in manifest order.
Result<std::vector<ModStatus>> inspect(const jar::Manifest& m, const std::string& mods,
                                       const jar::Jar& j, const std::string& web) {
  auto found = modinfo::ReadDir(mods);
  if (!found) return found.error();
  std::vector<ModStatus> out{companionEntry(m, mods, j, *found)};
  for (const jar::Dependency& d : j.Dependencies) out.push_back(dependencyEntry(d, *found, web));
  return out;
}

std::vector<ClientMod> clientMods(const jar::Manifest& m, const jar::Jar& j,
                                  const std::string& web) {
  std::vector<ClientMod> out{ClientMod{.ID = m.Mod.ID,
                                       .Name = m.Mod.Name,
                                       .Version = m.Mod.Version,
                                       .File = j.InstallName,
                                       .Required = j.Client == "required",
                                       .License = m.Mod.License}};
  for (const jar::Dependency& d : j.Dependencies) {
    out.push_back(ClientMod{.ID = d.ModID,
                            .Name = d.Name,
                            .Version = d.Modrinth.Tested.ModVersion,
                            .File = d.Modrinth.Tested.File,
                            .Required = d.Side == "both",
                            .Page = modrinthPage(web, d),
                            .License = d.License});
  }
  return out;
}

Result<const jar::Manifest*> Service::manifest() {
  // Runs once per service: a supplied manifest wins, a loaded one is owned by loaded_ so the
  // pointer stays valid, and a load error is cached and never retried.
  std::call_once(manOnce_, [this] {
    if (d_.Manifest) {
      man_ = &*d_.Manifest;
      return;
    }
    auto m = jar::Load(bases_.CDN);
    if (!m) {
      man_ = m.error();
      return;
    }
    loaded_ = std::move(*m);
    man_ = &*loaded_;
  });
  return man_;
}

// Never fails: each problem becomes a Reason with Supported false, and a missing embedded jar also
// clears InBuild.
InstallView Service::installView(const InstInfo& info) {
  InstallView v;
  auto m = manifest();
  if (!m) {
    v.InBuild = !m.error().Is(jar::ErrNotInBuild);
    v.Reason = m.error().message();
    return v;
  }
  const Target t = supported(**m, info.Core, info.MC);
  if (!t.Jar) {
    v.Reason = t.Reason;
    return v;
  }
  const jar::Jar& j = *t.Jar;
  v.Supported = true;
  v.Loader = j.Loader;
  v.MC = j.Minecraft;
  v.Java = j.Java;
  // A loader build outside LoaderVersions only adds a warning; installing is still allowed.
  if (!info.Build.empty() && !InRange(info.Build, j.LoaderVersions)) {
    v.LoaderWarn = fmt::format(
        "伙伴模组要 {} {}，这台是 {}：加载器会拒绝启动，先换加载器的版本（实测过的是 {}）",
        loaderName(j.Loader), j.LoaderVersions, info.Build, j.TestedLoader);
  }
  auto mods = inspect(**m, (fs::path(info.Dir) / "mods").string(), j, bases_.Web);
  if (!mods) {
    v.Supported = false;
    v.Reason = "读取 mods 文件夹失败：" + mods.error().message();
    return v;
  }
  v.Mods = std::move(*mods);
  v.Ready = true;
  // Ready requires every entry to be settled. Needed is also set by any file an install would
  // remove, and Download adds up only unsettled dependencies because the companion jar is
  // embedded.
  for (const ModStatus& e : v.Mods) {
    if (!settled(e)) {
      v.Ready = false;
      v.Needed = true;
      if (e.Kind == "dependency") v.Download += e.Size;
    }
    for (const ModFile& f : e.Files) {
      if (!f.Keep) v.Needed = true;
    }
  }
  return v;
}

Result<InstallPlan> Service::PreviewInstall(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info) return Error::Wrap(info.error().message(), info.error(), 404);
  InstallPlan p{.Inst = name, .View = installView(*info)};
  if (!p.View.Supported) return Error(p.View.Reason, 400);
  // Any status other than "stopped" counts as running.
  p.Running = info->Status != "stopped";
  p.Status = info->Status;
  std::vector<std::string> found;
  for (const ModStatus& e : p.View.Mods) {
    for (const ModFile& f : e.Files) {
      found.push_back(f.File);
      // Every unkept file goes to Remove, including those of settled entries.
      if (!f.Keep) p.Remove.push_back(f.File);
    }
    if (settled(e)) continue;
    if (e.Kind == "companion") {
      p.Write.push_back(e.File);
    } else {
      p.Download.push_back(e.File);
      p.Bytes += e.Size;
    }
  }
  std::sort(found.begin(), found.end());
  p.Files = found.empty() ? "无" : util::Join(found, "、");
  p.Noop = p.Write.empty() && p.Download.empty() && p.Remove.empty();
  // A running server may still receive new files, but removals need it stopped: for example, a
  // missing dependency with no old copies passes, and the install then asks for a restart.
  if (p.Running && !p.Remove.empty())
    return Error::Wrap(errRunningReplace.message(), errRunningReplace, 409);
  return p;
}

}  // namespace th::companion
