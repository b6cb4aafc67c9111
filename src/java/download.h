// Portable Java runtimes: when no installed Java of a required major exists, one is
// downloaded into the application's runtimes folder ("java-<major>"), without touching
// the system. Three sources are tried in a fixed order: the public mirror of Adoptium
// builds, the Adoptium API (JRE, then JDK), and the game maker's own runtime files.
//
// An archive is accepted only with the SHA-256 its source gives, is kept in the
// archive folder ("cache/java"), and is unpacked into a staging folder beside the
// runtime that is renamed into place only when complete, so a half-unpacked runtime
// never counts as installed. The game maker's files arrive one by one (six at a time,
// each checked by its SHA-1) into their own staging folder, kept between attempts so
// that files already there are not fetched again.
//
// `Ensure` calls are serialised across the whole process (every Downloader shares one
// lock), so two callers asking for the same major download once. Any thread may call
// any method. The log and progress functions are called on the calling thread, except
// the per-file progress of the game maker's source, which comes from its download
// threads (two such calls may overlap).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoints.h"
#include "dl/fetch.h"
#include "java/java_platform.h"
#include "java/runtimes.h"
#include "util/result.h"

namespace th::mcsrc {
class Sources;
}

namespace th::java {

// Receives one finished line of the caller's task log.
using LogFunc = std::function<void(std::string_view line)>;

// The outside services: the program's one record, of which the downloader reads the
// Adoptium bases. The game maker's hosts and the public download mirror in front of
// them are those of the server-core sources it is given.
using Endpoints = app::Endpoints;

// The game maker's list of runtimes, below its older metadata host.
inline constexpr std::string_view kMojangRuntimeList =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
// The smallest archive accepted from the Adoptium sources.
inline constexpr int64_t kMinArchiveSize = 10485760;
// How many of the game maker's files download at once.
inline constexpr int kMojangParallel = 6;

class Downloader {
 public:
  struct Options {
    Endpoints endpoints;
    // URL pairs (mirror, official) and the game maker's hosts. Must outlive the
    // Downloader. Default: one process-wide Sources with the real hosts.
    const mcsrc::Sources* sources = nullptr;
    // Default: the application's runtimes folder.
    std::string runtimes_dir;
    // Where archives are kept. Default: "java" in the application's cache folder.
    std::string archive_dir;
    JavaPlatform platform = HostPlatform();
    int64_t min_archive_size = kMinArchiveSize;
    int mojang_parallel = kMojangParallel;
    // Client and limits of the downloads; the defaults are the production values.
    dl::BytesOptions documents;
    std::shared_ptr<dl::Client> client;  // null = the shared client
    std::chrono::milliseconds pause_unit{std::chrono::seconds(2)};
    std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
  };

  explicit Downloader(Options options);
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  const RuntimeFolder& runtimes() const { return runtimes_; }

  // The program of the runtime for `major`: the one present, else one downloaded now.
  // Errors: "Java %d 全部下载源均失败: " with each source's failure on a line of its
  // own; "Java %d 部署后未找到 <program>" when a source succeeded without one.
  Result<std::string> Ensure(std::stop_token stop, int major, const LogFunc& log,
                             const dl::Progress& progress);

 private:
  Status fromTUNA(std::stop_token stop, int major, const LogFunc& log,
                  const dl::Progress& progress);
  Status fromAdoptium(std::stop_token stop, int major, const LogFunc& log,
                      const dl::Progress& progress);
  Status fromMojang(std::stop_token stop, int major, const LogFunc& log,
                    const dl::Progress& progress);
  Result<std::string> finalize(int major) const;

  // Downloads one archive into the archive folder and installs it for `major`.
  Status Install(std::stop_token stop, int major, const std::string& url, const std::string& name,
                 const std::string& sha256, const dl::Progress& progress);
  // Replaces the runtime folder of `major` with the complete `staging` folder.
  Status Promote(int major, const std::string& staging) const;
  dl::Request MakeRequest(std::vector<std::string> urls, std::string dest) const;

  Options options_;
  RuntimeFolder runtimes_;
};

// The process-wide downloader over the application's folders and the real hosts
// (made on first use; call after app::Init).
Downloader& SharedDownloader();

// SharedDownloader().Ensure(...).
Result<std::string> Ensure(std::stop_token stop, int major, const LogFunc& log,
                           const dl::Progress& progress);

}  // namespace th::java
