// Installed Javas: finding them on this computer, asking each for its version, and the
// scan list that survives restarts in "javas.json" of the cache folder.
//
// A Scanner owns one scan list (loaded from its file on first use) guarded by one
// lock; the file is written after the lock is released. Every method may be called
// from any thread; two scans may run at once, each builds its own list and the last to
// save wins. Portable runtimes of this application are never part of the list (see
// RuntimeFolder). `SharedScanner()` is the process-wide one over the application's
// folders.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "java/candidates.h"
#include "java/download.h"
#include "java/java_platform.h"
#include "util/json.h"
#include "util/result.h"

namespace th::java {

// One Java found on the computer or added by hand.
struct ScannedJava {
  std::string Path;     // full path of its program
  int Major = 0;        // greater than 0
  std::string Version;  // as the runtime printed it, such as "17.0.2" or "1.8.0_401"

  bool operator==(const ScannedJava&) const = default;
};

// {"path": ..., "major": ..., "version": ...}
OrderedJson ToJson(const ScannedJava& java);

// The scan list file inside the cache folder.
inline constexpr std::string_view kScanCacheFile = "javas.json";
// How many probes run at once.
inline constexpr int kMaxProbes = 8;

// Obtains a portable runtime for a major (Downloader::Ensure by default).
using EnsureFunc = std::function<Result<std::string>(std::stop_token, int major, const LogFunc&,
                                                     const dl::Progress&)>;

class Scanner {
 public:
  struct Options {
    // Default: "javas.json" in the application's cache folder.
    std::string cache_file;
    // Javas inside this folder are left out of scans. Default: the application's
    // runtimes folder.
    std::string runtimes_dir;
    JavaPlatform platform = HostPlatform();
    // The places a scan visits. Default: HostCandidateSources() at each scan.
    std::function<CandidateSources()> candidates;
    std::chrono::milliseconds probe_limit = std::chrono::seconds(5);
    int max_probes = kMaxProbes;
    // Default: SharedDownloader().Ensure.
    EnsureFunc ensure;
  };

  explicit Scanner(Options options);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const std::string& cacheFile() const { return options_.cache_file; }

  // Finds and probes every Java, sorts them (highest major first, then by path in byte
  // order), saves the list and returns it. Never fails: what cannot be read or
  // probed is left out.
  std::vector<ScannedJava> Scan();

  // A copy of the scan list, read from the file on the first call (a missing or
  // undecodable file gives an empty list).
  std::vector<ScannedJava> Cached();

  // Adds a Java the user chose: a program or its installation folder. Errors:
  // "请选择 <program>（或 Java 的安装文件夹）" for another file name,
  // "无法识别该路径的 Java（java -version 执行失败）: %s" when the probe fails. A Java
  // already in the list is returned without changing anything; otherwise it is
  // appended and the list saved.
  Result<ScannedJava> AddManual(const std::string& path);

  // A Java of exactly `major`: the first listed one whose file exists (logged as
  // "使用本机已安装的 Java %d（%s）: %s"), else what `ensure` gives.
  Result<std::string> Resolve(std::stop_token stop, int major, const LogFunc& log,
                              const dl::Progress& progress);

 private:
  void saveCache(std::vector<ScannedJava> list);
  // Whether two paths name one program on this platform.
  bool SamePath(const std::string& a, const std::string& b) const;

  Options options_;
  std::mutex mu_;  // guards list_ and loaded_
  std::vector<ScannedJava> list_;
  bool loaded_ = false;
};

// The scan list file's content: the list as a JSON array, indented by two spaces.
std::string EncodeScanList(const std::vector<ScannedJava>& list);
// The list in such a file; nullopt when it does not decode.
std::optional<std::vector<ScannedJava>> DecodeScanList(std::string_view text);

// The process-wide scanner (made on first use; call after app::Init).
Scanner& SharedScanner();

}  // namespace th::java
