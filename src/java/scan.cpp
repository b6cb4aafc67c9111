/*
 * Finds installed Java programs, probes them in parallel and keeps the result as a JSON list in a
 * cache file. Scan gathers candidate paths and reduces them to one per canonical path. It drops
 * those inside the runtimes folder, runs probeJava on up to max_probes threads, sorts the results
 * and hands them to saveCache. saveCache replaces the in-memory list under mu_ and then writes the
 * file. Cached loads the file once. AddManual and Resolve read through it, and Resolve falls back
 * to the ensure function when no listed Java matches.
 */
#include "java/scan.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "app/paths.h"
#include "java/extract.h"
#include "java/probe.h"
#include "platform/canonical_path.h"
#include "util/files.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When absolute fails, the given path is cleaned as it is rather than dropped.
  return util::CleanPath(ec ? path : abs.string());
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A status error, a missing path or a folder all count as not a file.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

OrderedJson ToJson(const ScannedJava& java) {
  OrderedJson j = OrderedJson::object();
  j["path"] = java.Path;
  j["major"] = java.Major;
  j["version"] = java.Version;
  return j;
}

std::string EncodeScanList(const std::vector<ScannedJava>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const ScannedJava& j : list) arr.push_back(ToJson(j));
  return util::Dump(arr, 2);
}

std::optional<std::vector<ScannedJava>> DecodeScanList(std::string_view text) {
  auto doc = util::ParseJSON(util::StripBOM(text));
  if (!doc) return std::nullopt;
  std::vector<ScannedJava> out;
  // A file holding just null decodes as an empty list, not as a failure.
  if (doc->is_null()) return out;
  if (!doc->is_array()) return std::nullopt;
  for (const Json& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    ScannedJava j;
    // Unknown keys are skipped. A known key of the wrong type rejects the whole file, while null
    // leaves that field at its default, so {"path":null} gives an entry with an empty path and
    // major 0.
    for (const auto& [key, value] : item.items()) {
      if (key == "path" || key == "version") {
        if (!value.is_string() && !value.is_null()) return std::nullopt;
        if (value.is_string()) (key == "path" ? j.Path : j.Version) = value.get<std::string>();
      } else if (key == "major") {
        if (!value.is_number_integer() && !value.is_null()) return std::nullopt;
        if (value.is_number_integer()) j.Major = value.get<int>();
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

Scanner::Scanner(Options options) : options_(std::move(options)) {
  if (options_.cache_file.empty()) {
    options_.cache_file = (fs::path(app::CacheDir()) / kScanCacheFile).string();
  }
  if (options_.runtimes_dir.empty()) options_.runtimes_dir = app::RuntimesDir();
  // Temporary files of a save that a crash cut short.
  fs::path cache(options_.cache_file);
  // Runs once at construction, before this scanner's first save.
  util::SweepAtomicTemps(cache.parent_path(), {cache.filename().string()});
  if (!options_.candidates) options_.candidates = [] { return HostCandidateSources(); };
  if (!options_.ensure) {
    options_.ensure = [](std::stop_token stop, int major, const LogFunc& log,
                         const dl::Progress& progress) {
      return SharedDownloader().Ensure(stop, major, log, progress);
    };
  }
}

std::vector<ScannedJava> Scanner::Scan() {
  const JavaPlatform& p = options_.platform;
  // On case-folding platforms keys are lowercased, so the dedup keys and the runtimes-folder tests
  // ignore case.
  auto fold = [&](const std::string& s) { return p.fold_case ? util::ToLowerASCII(s) : s; };
  auto runtimes = platform::CanonicalPath(options_.runtimes_dir);
  const std::string runtimes_given = fold(Absolute(options_.runtimes_dir));
  // When the runtimes folder cannot be canonicalised, its absolute spelling is used for both
  // tests.
  const std::string runtimes_real = runtimes ? fold(*runtimes) : runtimes_given;

  // One program reached through several paths (links, JAVA_HOME and PATH) is one
  // candidate: the key is its canonical path; a later path replaces an earlier one.
  std::map<std::string, std::string> candidates;
  for (const std::string& raw : CandidatePaths(options_.candidates(), p)) {
    if (raw.empty()) continue;
    std::string path = Absolute(raw);
    // A folder is read as a Java home, so "/opt/jdk" becomes "/opt/jdk/bin/<program>".
    if (IsFolder(path)) path = (fs::path(path) / "bin" / p.exe_name).string();
    std::string name = fs::path(path).filename().string();
    bool named = p.fold_case ? util::EqualFoldASCII(name, p.exe_name) : name == p.exe_name;
    if (!named || !IsFile(path)) continue;
    auto real = platform::CanonicalPath(path);
    if (!real) continue;
    std::string key = fold(*real);
    // Both the canonical and the given spelling are tested, so a runtime reached through a link
    // into or out of the runtimes folder is left out either way.
    if (IsBelow(runtimes_real, key) || IsBelow(runtimes_given, fold(path))) continue;
    // The map orders paths by canonical key, and the later of two duplicates wins.
    candidates[key] = path;
  }

  std::vector<std::string> paths;
  for (const auto& [key, path] : candidates) paths.push_back(path);
  std::vector<ProbeResult> results(paths.size());
  std::atomic<size_t> next{0};
  {
    // max(1, …) guards a zero or negative max_probes, and min caps the count at the number of
    // paths. So 3 paths with 8 allowed start 3 workers, and 0 paths start none.
    const size_t workers = std::min(paths.size(), size_t(std::max(1, options_.max_probes)));
    const auto probe = [&] {
      // Each worker claims the next index from the shared counter until it passes the end. Each
      // path is probed once, and each results slot is written by one thread only.
      for (size_t i = next++; i < paths.size(); i = next++) {
        results[i] = probeJava(paths[i], options_.probe_limit);
      }
    };
    util::RunOnThreads(workers, probe);
  }

  std::vector<ScannedJava> list;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Failed probes are dropped silently, which is how Scan never fails.
    if (!results[i].ok) continue;
    list.push_back(
        ScannedJava{.Path = paths[i], .Major = results[i].major, .Version = results[i].version});
  }
  // Majors 8, 21 and 17 come out as 21, 17, 8. Equal majors fall back to byte order of the path.
  std::sort(list.begin(), list.end(), [](const ScannedJava& a, const ScannedJava& b) {
    if (a.Major != b.Major) return a.Major > b.Major;
    return a.Path < b.Path;
  });
  saveCache(list);
  return list;
}

std::vector<ScannedJava> Scanner::Cached() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    // Set before reading, so a missing or undecodable file is not read again on later calls.
    loaded_ = true;
    if (auto text = util::ReadFile(options_.cache_file)) {
      if (auto list = DecodeScanList(*text)) list_ = std::move(*list);
    }
  }
  return list_;
}

void Scanner::saveCache(std::vector<ScannedJava> list) {
  // Encoding happens before the lock and the write after it, so file I/O never holds mu_. A failed
  // write is ignored and only the in-memory list changes.
  std::string text = EncodeScanList(list);
  {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    loaded_ = true;
  }
  (void)util::WriteFileAtomic(options_.cache_file, text, 0644);
}

bool Scanner::SamePath(const std::string& a, const std::string& b) const {
  // Equal spelling settles it at once. Otherwise both paths are canonicalised, and one that cannot
  // be resolved never matches a different spelling.
  if (options_.platform.fold_case ? util::EqualFoldASCII(a, b) : a == b) return true;
  auto ra = platform::CanonicalPath(a);
  auto rb = platform::CanonicalPath(b);
  return ra && rb && *ra == *rb;
}

Result<ScannedJava> Scanner::AddManual(const std::string& path) {
  const JavaPlatform& p = options_.platform;
  // An empty path stays empty, has an empty file name and so fails the name test below.
  std::string target = path.empty() ? std::string() : Absolute(path);
  if (!target.empty() && IsFolder(target)) {
    target = (fs::path(target) / "bin" / p.exe_name).string();
  }
  const std::string name = fs::path(target).filename().string();
  bool allowed =
      !name.empty() &&
      std::any_of(p.manual_names.begin(), p.manual_names.end(), [&](const std::string& n) {
        return p.fold_case ? util::EqualFoldASCII(name, n) : name == n;
      });
  if (!allowed) return Errorf("请选择 {}（或 Java 的安装文件夹）", p.exe_name);

  ProbeResult probe = probeJava(target, options_.probe_limit);
  if (!probe.ok) return Errorf("无法识别该路径的 Java（java -version 执行失败）: {}", target);
  ScannedJava record{.Path = target, .Major = probe.major, .Version = probe.version};

  std::vector<ScannedJava> list = Cached();
  for (const ScannedJava& j : list) {
    // A duplicate returns the freshly probed record rather than the stored one, and leaves the
    // list and file unchanged.
    if (SamePath(j.Path, target)) return record;
  }
  list.push_back(record);
  saveCache(std::move(list));
  return record;
}

Result<std::string> Scanner::Resolve(std::stop_token stop, int major, const LogFunc& log,
                                     const dl::Progress& progress) {
  for (const ScannedJava& j : Cached()) {
    // Among entries of this major, the one first in list order wins. A file deleted since the scan
    // is skipped.
    if (j.Major != major || !IsFile(j.Path)) continue;
    if (log) log(fmt::format("使用本机已安装的 Java {}（{}）: {}", major, j.Version, j.Path));
    return j.Path;
  }
  // The result of ensure, error included, is returned unchanged.
  return options_.ensure(stop, major, log, progress);
}

Scanner& SharedScanner() {
  // Allocated once and never deleted. Initialising the local static is thread-safe.
  static Scanner* shared = new Scanner(Scanner::Options{});
  return *shared;
}

}  // namespace th::java
