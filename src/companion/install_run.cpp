// The install itself: the embedded jar and the downloaded dependencies placed in the
// mods folder, old copies deleted.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "companion/install.h"
#include "companion/service.h"
#include "companion/version_range.h"
#include "ops/error.h"
#include "util/files.h"
#include "util/text.h"

namespace th::companion {

namespace fs = std::filesystem;

namespace {

// Written and synced before it takes its name, so a crash never leaves half a jar.
Status writeNew(const fs::path& path, std::string_view bytes) {
  // O_TRUNC overwrites any leftover .part file from an earlier failed attempt.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("写不进 {}：{}", path.string(), std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write cut short by a signal is retried. A zero-byte write counts as a failure so the loop
    // cannot spin, and errno is saved before close can change it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Errorf("写不进 {}：{}", path.string(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // errno is read before close for the same reason; it matters only when fsync failed.
  const int err = errno;
  ::close(fd);
  if (!synced) return Errorf("写不进 {}：{}", path.string(), std::strerror(err));
  return Ok();
}

}  // namespace

Status placeJar(const std::string& mods, const std::string& name, std::string_view bytes,
                const JarCheck& check) {
  // The name is checked before any path is built from it.
  if (!jar::isJarName(name)) return Errorf("文件名不对：{}", util::Quote(name));
  // The hidden temporary sits in the same folder, so the rename stays on one filesystem.
  const fs::path tmp = fs::path(mods) / ("." + name + ".part");
  std::error_code ec;
  if (Status s = writeNew(tmp, bytes); !s) {
    fs::remove(tmp, ec);
    return s;
  }
  // The limit of one byte more than expected lets a longer file show up as a mismatch instead of
  // being cut to size.
  auto back = util::ReadFile(tmp, bytes.size() + 1);
  if (!back || *back != bytes) {
    fs::remove(tmp, ec);
    return Errorf("写进 mods 的 {} 读回来不一样（磁盘可能有问题），没有安装", name);
  }
  if (check) {
    if (Status s = check(tmp.string()); !s) {
      fs::remove(tmp, ec);
      return s;
    }
  }
  // Rename replaces an existing file of the same name, and only after the write, read-back and
  // check have all passed.
  fs::rename(tmp, fs::path(mods) / name, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Errorf("安装 {} 失败（可能正被服务器占用，停服后再试）：{}", name, ec.message());
  }
  return Ok();
}

JarCheck checkModsToml(const jar::Dependency& d, std::function<bool(const std::string&)> accept,
                       const std::string& want) {
  // The dependency, the predicate and the text are captured by value, so the check may run after
  // its arguments are gone.
  return [d, accept = std::move(accept), want](const std::string& path) -> Status {
    const modinfo::Mod mod = modinfo::Read(path);
    // A jar counts as the dependency when its main id or any id in Also matches.
    if (mod.ID != d.ModID && !contains(mod.Also, d.ModID)) {
      return Errorf("下载的 {} 不对：jar 里的模组 ID 是 {}", d.Name, util::Quote(mod.ID));
    }
    if (!accept(mod.Version)) {
      return Errorf("下载的 {} 版本是 {}，不是{}，没有装", d.Name, mod.Version, want);
    }
    return Ok();
  };
}

Result<std::string> Service::jarBytes(const jar::Jar& j) const {
  // The configured JarReader, when set, is used in place of the jar's own bytes.
  return d_.JarReader ? jar::read(j, d_.JarReader) : jar::Bytes(j);
}

// Installs one dependency: the pinned file is checked against its exact tested mod version. Only
// errGone falls back to pickFallback, whose file need only be within VersionRange, and the
// fallback returns a note saying it is untested. Every failure here carries code 502.
Result<Service::depResult> Service::installDep(std::stop_token ctx, const std::string& mods,
                                               const jar::Dependency& d) {
  const jar::Pinned& pin = d.Modrinth.Tested;
  auto bytes = download(ctx, pin.URL, pin.Size, pin.SHA512);
  if (bytes) {
    Status s = placeJar(mods, pin.File, *bytes,
                        checkModsToml(
                            d, [want = pin.ModVersion](const std::string& v) { return v == want; },
                            "实测过的 " + pin.ModVersion));
    if (!s) return ops::Wrap(502, s.error());
    return depResult{.file = pin.File};
  }
  if (!bytes.error().Is(errGone)) {
    return Error::Wrap(
        fmt::format("下载 {} {} 失败：{}", d.Name, pin.VersionNumber, bytes.error().message()),
        bytes.error(), 502);
  }
  auto pick = pickFallback(ctx, d);
  if (!pick) {
    return Error::Wrap(
        fmt::format("{} 实测过的版本 {} 下载不到，在 Modrinth 上也没找到能用的版本：{}", d.Name,
                    pin.VersionNumber, pick.error().message()),
        pick.error(), 502);
  }
  const auto& [version, file] = *pick;
  auto got = download(ctx, file.url, file.size, file.sha512);
  if (!got) {
    return Error::Wrap(
        fmt::format("下载 {} {} 失败：{}", d.Name, version.version_number, got.error().message()),
        got.error(), 502);
  }
  // The same name reduction as in pickFallback, which already refused names that are not jars.
  const std::string name = fs::path(file.filename).filename().string();
  Status s =
      placeJar(mods, name, *got,
               checkModsToml(
                   d, [range = d.VersionRange](const std::string& v) { return InRange(v, range); },
                   "范围 " + d.VersionRange));
  if (!s) return ops::Wrap(502, s.error());
  return depResult{
      .file = name,
      .note = fmt::format(
          "{} 实测过的版本 {} 下载不到，换成了 Modrinth 上的 {}（版本在 {} 之内，但没有实测过）",
          d.Name, pin.VersionNumber, version.version_number, d.VersionRange)};
}

// The instance lock is held for the whole install, so the plan is recomputed under it and cannot
// go stale. A plan error, such as 409 for a running server with files to remove, is returned
// unchanged, and a no-op plan returns its view without touching the folder.
Result<InstallResult> Service::Install(std::stop_token ctx, const std::string& name) {
  auto held = lockInstance(name);
  auto plan = PreviewInstall(name);
  if (!plan) return plan.error();
  auto info = d_.instances->Info(name);
  if (!info) return ops::Wrap(404, info.error());
  if (plan->Noop) return InstallResult{.Install = plan->View};

  auto m = manifest();
  if (!m) return Error(m.error().message(), 400);
  // The manifest and target are resolved again because the plan carries only names, not the jar to
  // write.
  const Target t = supported(**m, info->Core, info->MC);
  if (!t.Jar) return Error(t.Reason, 400);
  const fs::path mods = fs::path(info->Dir) / "mods";
  std::error_code ec;
  fs::create_directories(mods, ec);
  if (ec) return Errorf("建不了 mods 文件夹：{}", ec.message()).WithCode(500);

  InstallResult out;
  // Steps run in view order, the companion first. The first failure returns at once and leaves
  // earlier writes and removals in place.
  for (const ModStatus& e : plan->View.Mods) {
    std::string placed;
    // "ok" and "inrange" entries are written nothing; their unkept files are still removed below.
    if (e.State != "ok" && e.State != "inrange") {
      if (e.Kind == "companion") {
        auto bytes = jarBytes(*t.Jar);
        if (!bytes) return ops::Wrap(500, bytes.error());
        if (Status s = placeJar(mods.string(), t.Jar->InstallName, *bytes); !s) {
          return ops::Wrap(500, s.error());
        }
        placed = t.Jar->InstallName;
      } else {
        auto dep = installDep(ctx, mods.string(), depByID(*t.Jar, e.ID));
        if (!dep) return dep.error();
        placed = dep->file;
        if (!dep->note.empty()) {
          out.Fallback.push_back(dep->note);
          log(name, dep->note);
        }
      }
      out.Installed.push_back(placed);
    }
    for (const ModFile& f : e.Files) {
      // Skipping `placed` keeps the file just written when an old copy had the same name.
      if (f.Keep || f.File == placed) continue;
      fs::remove(mods / f.File, ec);
      // A file that is already gone is not an error; it is still listed as removed.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return Errorf("删不掉旧版本 {}（可能正被服务器占用，停服后再试）：{}", f.File, ec.message())
            .WithCode(500);
      }
      out.Removed.push_back(f.File);
    }
  }
  // The restart is needed only when the plan saw the server not stopped; the view is re-read so
  // the result shows the folder after the changes.
  out.Restart = plan->Running;
  if (out.Restart) markRestart(name);
  out.Install = installView(*info);
  log(name, fmt::format("已安装 {}{}", util::Join(out.Installed, "、"),
                        out.Restart ? "，重启服务器后生效" : ""));
  return out;
}

}  // namespace th::companion
