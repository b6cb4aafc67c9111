// The game maker's own runtime: a manifest of files fetched one by one.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "java/download.h"
#include "java/extract.h"
#include "java/json_read.h"
#include "java/version.h"
#include "mcsrc/sources.h"
#include "util/files.h"
#include "util/thread_start.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

// One file of the runtime.
struct job {
  std::string rel;  // slash-separated, below the runtime folder
  std::string url;
  std::string sha1;
  int64_t size = 0;
  bool executable = false;
};

}  // namespace

Status Downloader::fromMojang(std::stop_token stop, int major, const LogFunc& log,
                              const dl::Progress& progress) {
  const mcsrc::Sources& src = *options_.sources;
  const JavaPlatform& p = options_.platform;
  auto list = dl::FetchJSON(
      stop, src.URLPair(src.endpoints().old_meta_host + std::string(kMojangRuntimeList)),
      options_.documents);
  if (!list) return list.error();
  const Json* platform = internal::Member(*list, {p.mojang_platform});
  if (platform == nullptr || !platform->is_object()) {
    return Errorf("Mojang 的 Java 下载列表里没有 {}（{}）", p.label, p.mojang_platform);
  }

  // The greatest version name of the major over every component.
  bool found = false;
  std::string name;
  std::string manifest_url;
  for (const auto& [component, entries] : platform->items()) {
    if (!entries.is_array()) continue;
    for (const Json& entry : entries) {
      std::string version = internal::String(entry, {"version", "name"});
      if (runtimeMajor(version) != major || (found && version <= name)) continue;
      found = true;
      name = version;
      manifest_url = internal::String(entry, {"manifest", "url"});
    }
  }
  if (!found || manifest_url.empty()) return Errorf("Mojang 未提供 Java {} 运行时", major);
  if (log) log(fmt::format("使用 Mojang 官方运行时 {}（逐文件下载）", name));

  auto manifest = dl::FetchJSON(stop, src.URLPair(manifest_url), options_.documents);
  if (!manifest) return manifest.error();

  // The files gather in a staging folder that is kept between attempts, so that
  // files already fetched and still matching are not fetched again.
  const std::string staging = runtimes_.Dir(major) + ".files";
  const std::string root = util::CleanPath(fs::absolute(staging).string());
  std::error_code made;
  fs::create_directories(root, made);
  if (made) return Errorf("创建文件夹 {} 失败: {}", root, made.message());
  std::vector<job> jobs;
  int64_t total = 0;
  if (const Json* files = internal::Member(*manifest, {"files"}); files && files->is_object()) {
    for (const auto& [rel, entry] : files->items()) {
      const std::string dest = util::CleanPath(root + "/" + rel);
      if (!IsBelow(root, dest)) return Errorf("Mojang 运行时清单含非法路径: {}", rel);
      const std::string type = internal::String(entry, {"type"});
      if (type == "directory") {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return Errorf("创建文件夹 {} 失败: {}", dest, ec.message());
      } else if (type == "file") {
        job j{.rel = rel,
              .url = internal::String(entry, {"downloads", "raw", "url"}),
              .sha1 = internal::String(entry, {"downloads", "raw", "sha1"}),
              .size = internal::Int(entry, {"downloads", "raw", "size"}),
              .executable = internal::Bool(entry, {"executable"})};
        if (j.url.empty()) continue;
        // A program file is run later: never take one without its checksum.
        if (j.sha1.empty()) return Errorf("Mojang 运行时文件 {} 没有 SHA-1 校验值", rel);
        total += j.size;
        jobs.push_back(std::move(j));
      }
    }
  }

  std::counting_semaphore<> slots(std::max(1, options_.mojang_parallel));
  std::mutex failure_mu;
  std::optional<Error> failure;  // the first failure
  std::atomic<bool> failed{false};
  std::atomic<int64_t> done{0};
  {
    std::vector<std::jthread> workers;
    for (const job& j : jobs) {
      slots.acquire();
      if (failed.load()) {
        slots.release();
        break;
      }
      auto fetch = [&, j] {
        dl::Request req = MakeRequest(src.URLPair(j.url), root + "/" + j.rel);
        req.SHA1 = j.sha1;
        Status st = dl::Fetch(stop, nullptr, req);
        if (st && j.executable && p.exec_bits && ::chmod(req.Dest.c_str(), 0755) != 0) {
          st = Errorf("设置 {} 的执行权限失败: {}", req.Dest, util::ErrnoText(errno));
        }
        if (!st) {
          std::lock_guard lock(failure_mu);
          if (!failure) failure = st.error();
          failed = true;
        } else {
          int64_t now = done += j.size;
          if (progress) progress(now, total);
        }
        slots.release();
      };
      // Without a thread to be had the file is fetched on this one.
      auto started = util::StartJThread(fetch);
      if (started) {
        workers.push_back(std::move(*started));
      } else {
        fetch();
      }
    }
  }  // joins every started job
  if (failure) return *failure;
  return Promote(major, staging);
}

}  // namespace th::java
