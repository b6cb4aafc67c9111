// Installing Simple Voice Chat from Modrinth: the preview, the choice of version, and
// the checked download placed into the server's mods folder.
#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/endpoints.h"
#include "dl/fetch.h"
#include "dl/guarded.h"
#include "dl/transfer.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/text.h"

namespace th::musicshare {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSVCProject = "simple-voice-chat";
constexpr auto kInstallLimit = std::chrono::minutes(5);
// Passed as MinSize, so a download under 1024 bytes is rejected.
constexpr int64_t kMinJarBytes = 1024;

// Moves `from` to `to` unless a file of that name exists. Whether `to` was taken; an
// error for any other failure.
Result<bool> placeNoReplace(const fs::path& from, const fs::path& to) {
  // A hard link fails with EEXIST when the target exists, so the existence check and the placement
  // happen in one step. On success the temporary name is unlinked, and false means the name was
  // free.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return false;
  }
  if (errno == EEXIST) return true;
  // A file system without hard links: a rename that refuses an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return false;
  }
  if (errno == EEXIST) return true;
  // Any error other than EEXIST from either attempt becomes an error result.
  return Error(util::ErrnoText(errno));
}

// Deletes the download's temporary file on every way out.
struct removeOnExit {
  fs::path path;
  // The error_code overload swallows failures. This runs on every return, including after a
  // successful placement, when the temporary name is already gone.
  ~removeOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

// Returns 404 for an unknown instance and 400 when the server is unsupported or SVC is present.
// Loader is "neoforge" only for a neoforge core, otherwise "forge". Running is true for any status
// except "stopped", including "starting".
Result<SVCPlan> Service::PreviewSVC(const std::string& inst) {
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  if (auto [ok, reason] = supportOf(info->Core, info->MC); !ok) return errorf(400, "{}", reason);
  SVCInfo svc = detectSVC(info->Dir);
  if (svc.installed) {
    return errorf(400, "mods 里已经有 Simple Voice Chat {}（{}），不用再装", svc.version, svc.file);
  }
  return SVCPlan{.Loader = info->Core == "neoforge" ? "neoforge" : "forge",
                 .MC = info->MC,
                 .Status = info->Status,
                 .Running = info->Status != "stopped",
                 .Disabled = std::move(svc.disabled)};
}

namespace {

// The file record's problem, if any: a plain jar name, a URL of the CDN, a SHA-1.
bool fileUsable(const mrFile& f, const std::string& name, const std::string& cdn) {
  // The name must be letters, digits and ._+- ending in .jar, so "a b.jar" fails. The SHA-1 must
  // be 40 characters, and the URL's scheme and host must match the CDN's, ignoring ASCII case.
  static const RE2 jarName(R"(^[A-Za-z0-9._+-]+\.jar$)");
  if (!RE2::FullMatch(name, jarName) || f.sha1.size() != 40) return false;
  const auto url = dl::internal::SplitURL(f.url);
  const auto want = dl::internal::SplitURL(cdn);
  return !url.scheme.empty() && !url.host.empty() &&
         util::EqualFoldASCII(url.scheme, want.scheme) && util::EqualFoldASCII(url.host, want.host);
}

}  // namespace

Result<SVCResult> Service::InstallSVC(std::stop_token stop, const std::string& inst) {
  // try_to_lock makes a second concurrent install fail at once with 409 instead of waiting.
  std::unique_lock busy(svcMu, std::try_to_lock);
  if (!busy.owns_lock()) return errorf(409, "正在安装 Simple Voice Chat，请稍候");
  // The preview's checks are re-run here; Info is fetched again for the server directory.
  auto plan = PreviewSVC(inst);
  if (!plan) return plan.error();
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  // One deadline, cut off at five minutes or by the stop token, covers both the version lookup and
  // the download.
  util::Deadline deadline(stop, kInstallLimit);
  if (!deadline.started()) return withCode(503, deadline.started().error());

  std::string api = d.ModrinthAPI;
  while (api.ends_with('/')) api.pop_back();
  // Each filter is a one-element JSON array, e.g. ["forge"], then query-escaped.
  const std::string listURL =
      fmt::format("{}/project/{}/version?loaders={}&game_versions={}", api, kSVCProject,
                  util::QueryEscape(Json::array({plan->Loader}).dump()),
                  util::QueryEscape(Json::array({plan->MC}).dump()));
  auto list = dl::FetchJSON(deadline.token(), {listURL});
  if (!list) {
    return wrapf(502, list.error(),
                 "在 Modrinth 上查 Simple Voice Chat 的版本失败：{}（检查网络或代理后再试）",
                 list.error());
  }
  // all_of is true for an empty array, so an empty list passes here. pickSVC then finds nothing,
  // which gives 404.
  const bool versions =
      list->is_array() &&
      std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_object(); });
  if (!versions) {
    return errorf(502, "在 Modrinth 上查 Simple Voice Chat 的版本失败：回复的不是版本列表");
  }
  auto chosen = pickSVC(mrVersionsFromJson(*list), plan->Loader, plan->MC);
  if (!chosen) {
    return errorf(404,
                  "Modrinth 上没有 {} {} 版的 Simple Voice Chat：可以到 Modrinth 或 CurseForge "
                  "找相近的版本手动放进 mods",
                  plan->Loader, plan->MC);
  }
  // The primary file is preferred; otherwise the first file is used.
  const mrFile* file = &chosen->files.front();
  for (const auto& f : chosen->files) {
    if (f.primary) {
      file = &f;
      break;
    }
  }
  // filename() drops any directory parts of the given name before it is checked.
  const std::string name = fs::path(file->filename).filename().string();
  // An empty configured CDN falls back to the default endpoint.
  const std::string cdn = d.ModrinthCDN.empty() ? app::Endpoints{}.modrinth_cdn : d.ModrinthCDN;
  if (!fileUsable(*file, name, cdn)) {
    return errorf(502, "Modrinth 给的 {} 的文件信息不对（文件名、地址或 SHA-1）",
                  chosen->version_number);
  }

  const fs::path mods = fs::path(info->Dir) / "mods";
  std::error_code ec;
  // A file of that name that is no SVC (the preview found none): never downloaded over.
  if (fs::exists(fs::symlink_status(mods / name, ec))) {
    return errorf(409, "mods 里已经有 {}，这次的就不装了", name);
  }
  fs::create_directories(mods, ec);
  if (ec) return errorf(500, "创建 mods 文件夹失败：{}", ec.message());
  // The dot-prefixed temporary file lives in mods itself, so linking or renaming it stays within
  // one file system.
  removeOnExit tmp{mods / ("." + name + ".download")};
  auto client = d.downloadClient;
  // Without a configured client, downloads may only reach the CDN's host, compared ignoring ASCII
  // case.
  if (!client) {
    const std::string host = util::ToLowerASCII(dl::internal::SplitURL(cdn).host);
    client =
        dl::GuardedClient([host](std::string_view h) { return util::EqualFoldASCII(h, host); });
  }
  // Fetch checks the lowercased SHA-1 and the minimum size against the temporary file.
  Status got = dl::Fetch(deadline.token(), nullptr,
                         dl::Request{.URLs = {file->url},
                                     .Dest = tmp.path.string(),
                                     .SHA1 = util::ToLowerASCII(file->sha1),
                                     .MinSize = kMinJarBytes,
                                     .Client = client});
  if (!got) {
    return wrapf(502, got.error(), "下载 Simple Voice Chat {} 失败：{}（检查网络或代理后再试）",
                 chosen->version_number, got.error());
  }
  // The jar's contents, not its name, decide whether it is SVC and which loader it targets.
  const svcScan scan = scanJarForSVC(tmp.path);
  if (!scan.isSVC) {
    return errorf(502, "下载的 {} 里没有 Simple Voice Chat（模组 ID 不是 voicechat），没有安装",
                  name);
  }
  if (scan.loader != plan->Loader) {
    return errorf(502, "下载的 {} 是给 {} 的，这台服务器要 {} 版，没有安装", name, scan.loader,
                  plan->Loader);
  }
  // SVC is detected again because another copy may have appeared in mods during the download.
  if (SVCInfo now = detectSVC(info->Dir); now.installed) {
    return errorf(409, "下载期间 mods 里已经装上了 Simple Voice Chat {}（{}），这次的就不装了",
                  now.version, now.file);
  }
  auto taken = placeNoReplace(tmp.path, mods / name);
  if (!taken) {
    return wrapf(500, taken.error(), "安装 {} 失败（可能正被占用，停服后再试）：{}", name,
                 taken.error());
  }
  // True means a file took the name meanwhile; the download is left for the temporary file's
  // cleanup.
  if (*taken) return errorf(409, "下载期间 mods 里已经有 {}，这次的就不装了", name);

  // A fresh status decides the restart; the preview's Running is used only when the lookup fails.
  bool restart = plan->Running;
  if (auto again = d.instances->Info(inst)) restart = again->Status != "stopped";
  SVCResult r{.file = name,
              .version = scan.version,
              .name = chosen->version_number,
              .type = chosen->version_type == "release" ? "" : chosen->version_type,
              .restart = restart};
  if (restart) markRestart(inst, kMarkSVC);
  log(inst, "已从 Modrinth 安装 Simple Voice Chat {}（{}）{}", chosen->version_number, name,
      restart ? "，重启服务器后生效" : "");
  return r;
}

}  // namespace th::musicshare
