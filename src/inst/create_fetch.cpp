// The download cache of the creating flows: every core file is downloaded once into
// "cache/<kind>/<file name>" and copied into the server folder from there.
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/config.h"
#include "app/paths.h"
#include "dl/fetch.h"
#include "inst/create_files.h"
#include "inst/create_install.h"
#include "inst/manager.h"
#include "inst/run_threads.h"
#include "mcsrc/ids.h"
#include "mcsrc/sources.h"
#include "tasks/task.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// One lock per cache file for the whole process: two creations that fetch the same
// artifact take turns, so they never write one ".part" file together, and the second
// finds the first's finished file and keeps it.
std::shared_ptr<std::timed_mutex> CacheLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::timed_mutex>> locks;
  std::lock_guard guard(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks[path];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::timed_mutex>();
    slot = lock;
  }
  return lock;
}

// A relative path of safe segments (no "..", no empty part, no absolute path).
Status CheckRelative(std::string_view rel) {
  for (const auto& part : util::Split(rel, "/")) {
    if (Status s = mcsrc::CheckFileName(part); !s) return s;
  }
  return Ok();
}

}  // namespace

Status copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Errorf("创建文件夹 {} 失败: {}", to.parent_path().string(), ec.message());
  return util::CopyFile(from, to);
}

Status Manager::FetchArtifact(std::stop_token stop, tasks::Task& task, std::string_view kind,
                              const std::string& dir, std::string_view target,
                              const mcsrc::Artifact& a) {
  if (Status s = CheckRelative(kind); !s) return s;
  if (Status s = CheckRelative(target); !s) return s;
  if (Status s = mcsrc::CheckFileName(a.FileName); !s) return s;
  fs::path cache = fs::path(app::CacheDir()) / kind / a.FileName;
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return Errorf("创建缓存文件夹 {} 失败: {}", cache.parent_path().string(), ec.message());

  auto lock = CacheLock(cache.string());
  std::unique_lock held(*lock, std::defer_lock);
  while (!held.try_lock_for(200ms)) {
    if (stop.stop_requested()) return ErrCanceled;
  }
  dl::Request req{
      .URLs = a.URLs,
      .Dest = cache.string(),
      .SHA1 = a.SHA1,
      .SHA256 = a.SHA256,
      .MD5 = a.MD5,
      .MinSize = a.MinSize,
      .Client = options_.create.client,
      .OnRetry =
          [&task, &a](const std::string& host, const Error& err) {
            task.Logf("从 {} 下载 {} 没成功（{}），换下一个下载源或稍后重试", host, a.FileName,
                      err.message());
            task.NetRetry(host, "下载失败");
          },
      .IdleLimit = options_.create.fetch_idle,
      .PauseUnit = options_.create.fetch_pause,
  };
  if (Status s = dl::Fetch(stop, task.ProgressFn("下载 " + a.FileName), std::move(req)); !s) {
    return s;
  }
  return copyFile(cache, fs::path(dir) / target);
}

Status Manager::RunInstaller(std::stop_token stop, tasks::Task& task, const std::string& java,
                             const std::string& dir, const std::string& installer) {
  InstallerRun run{
      .mirror_maven = app::OfficialOnly() ? "" : sources().endpoints().mirror + "/maven/",
      .attempt_limit = options_.create.installer_limit,
      .retry_pause = options_.create.installer_pause,
      .track = [this](const std::shared_ptr<platform::Process>& p) { runs_->Track(p); },
  };
  return runInstaller(stop, task, run, java, dir, installer);
}

}  // namespace th::inst
