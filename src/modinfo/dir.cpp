/*
 * Lists the mods in a folder and finds which jar in a folder holds a class. ReadDir keeps a
 * process-wide cache keyed by a jar's full path and trusts an entry only while the file's size and
 * modification time are unchanged, so unchanged jars are not read again. The cache lock is held
 * only around lookup and store, never during Read, so two threads may read the same jar and the
 * later store wins. Both functions go through List, which yields entries in name order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "modinfo/jar.h"
#include "modinfo/modinfo.h"
#include "util/text.h"

namespace th::modinfo {

namespace fs = std::filesystem;

namespace {

// One cache entry: what a jar looked like when it was read, and what was read.
struct cached {
  uintmax_t size = 0;
  fs::file_time_type time;
  Mod mod;
};

// The process-wide cache from a jar's full path to its last reading. It only grows.
struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, cached> entries;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// The folder's entries in name order, or the error of listing it (ENOENT included).
Result<std::vector<fs::directory_entry>> List(const std::string& folder, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return Error(fmt::format("读取文件夹 {} 失败：{}", folder, ec.message()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

}  // namespace

bool IsJar(const std::string& name) {
  std::string lower = util::ToLowerASCII(name);
  // "Mod.JAR.disabled" counts, since the suffix test runs on the lowercased name.
  return lower.ends_with(".jar") || lower.ends_with(".jar.disabled");
}

// A missing folder gives an empty list, not an error. Directories, non-jars and files whose size
// or time cannot be read are skipped silently.
Result<std::vector<Mod>> ReadDir(const std::string& folder) {
  std::error_code ec;
  Result<std::vector<fs::directory_entry>> entries = List(folder, ec);
  if (!entries) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Mod>{};
    return entries.error();
  }

  std::vector<Mod> mods;
  Cache& cache = TheCache();
  for (const fs::directory_entry& e : *entries) {
    std::error_code sec;
    if (e.is_directory(sec) || !IsJar(e.path().filename().string())) continue;
    std::string path = e.path().string();
    uintmax_t size = fs::file_size(path, sec);
    if (sec) continue;
    fs::file_time_type time = fs::last_write_time(path, sec);
    if (sec) continue;

    {
      std::lock_guard lock(cache.mu);
      auto it = cache.entries.find(path);
      // A hit needs both the size and the modification time to match the stored reading.
      if (it != cache.entries.end() && it->second.size == size && it->second.time == time) {
        mods.push_back(it->second.mod);
        continue;
      }
    }
    Mod mod = Read(path);
    {
      std::lock_guard lock(cache.mu);
      cache.entries[path] = cached{size, time, mod};
    }
    mods.push_back(std::move(mod));
  }

  // Sorted by lowercased File with the index as tiebreak, so names equal except for case keep
  // List's order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(mods.size());
  for (size_t i = 0; i < mods.size(); ++i) keys.emplace_back(util::ToLowerASCII(mods[i].File), i);
  std::sort(keys.begin(), keys.end());
  std::vector<Mod> sorted;
  sorted.reserve(mods.size());
  for (const auto& k : keys) sorted.push_back(std::move(mods[k.second]));
  return sorted;
}

// Takes dotted or slashed class names with an optional ".class" suffix; after the dots are
// replaced that suffix reads "/class". For example "a.b.C.class" becomes "a/b/C" and the entry
// "a/b/C.class". Disabled jars are skipped, and the first jar in name order holding the entry
// wins; empty text means none was found or the folder could not be listed.
std::string FindClass(const std::string& folder, const std::string& class_name) {
  std::string name(util::TrimSpace(class_name));
  std::replace(name.begin(), name.end(), '.', '/');
  if (name.ends_with("/class")) name.resize(name.size() - 6);
  if (name.empty()) return "";
  const std::string entry = name + ".class";

  std::error_code ec;
  Result<std::vector<fs::directory_entry>> entries = List(folder, ec);
  if (!entries) return "";
  for (const fs::directory_entry& e : *entries) {
    std::error_code sec;
    std::string file = e.path().filename().string();
    if (e.is_directory(sec) || !IsJar(file) || util::ToLowerASCII(file).ends_with(".disabled")) {
      continue;
    }
    Result<Jar> jar = Jar::Open(e.path().string());
    if (jar && jar->Has(entry)) return file;
  }
  return "";
}

}  // namespace th::modinfo
