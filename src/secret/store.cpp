/*
 * Stores named secrets in one JSON file. Every operation takes the shared file lock, reloads the
 * whole file through Load, and works on that fresh table. Get and State read the value under the
 * lock and open it after releasing it. Set seals before locking and then rewrites the whole table
 * atomically. A malformed file makes Get fail and State report broken, while Set keeps a copy of
 * it and starts again from an empty table.
 */
#include "secret/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "secret/seal.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace th::secret {

namespace {

// One lock for the file work of every Store, whatever its path.
std::mutex g_file_mu;

using Table = std::map<std::string, std::string>;

// Reads and decodes the file; a missing file is an empty table.
// REQUIRES: g_file_mu held.
Result<Table> Load(const std::string& path) {
  struct stat st;
  // Only a missing file counts as empty. Any other stat failure falls through to ReadFile, whose
  // error is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Table{};
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  auto parsed = util::ParseJSON(util::StripBOM(*data));
  std::string problem;
  Table table;
  if (!parsed) {
    problem = parsed.error().message();
  } else if (parsed->is_null()) {
    return table;
  } else if (!parsed->is_object()) {
    problem = "不是 JSON 对象";
  } else {
    for (const auto& [name, value] : parsed->items()) {
      if (value.is_null()) {
        // A null value becomes "", which Get and State treat the same as an absent name.
        table[name] = "";
      } else if (value.is_string()) {
        table[name] = value.get<std::string>();
      } else {
        // The first value that is not text ends the scan, e.g. {"a": 1} makes the whole file
        // malformed.
        problem = "“" + name + "”的值不是文本";
        break;
      }
    }
  }
  if (!problem.empty()) {
    // The message names the path, but the cause is ErrMalformed, so Set can tell a damaged file
    // apart from a read error.
    return Error::Wrap(path + " " + ErrMalformed().message() + ": " + problem, ErrMalformed());
  }
  return table;
}

}  // namespace

Result<std::string> Store::Get(const std::string& name) const {
  std::string value;
  {
    std::lock_guard lock(g_file_mu);
    auto table = Load(path_);
    if (!table) return table.error();
    auto it = table->find(name);
    // An empty stored value returns "" without calling Unseal.
    if (it == table->end() || it->second.empty()) return std::string();
    value = it->second;
  }
  return Unseal(value);
}

KeyState Store::State(const std::string& name) const {
  std::string value;
  {
    std::lock_guard lock(g_file_mu);
    auto table = Load(path_);
    // Any load error, not only a malformed file, is reported as broken.
    if (!table) return {.set = false, .broken = true};
    auto it = table->find(name);
    if (it == table->end() || it->second.empty()) return {};
    value = it->second;
  }
  if (Readable(value)) return {.set = true, .broken = false};
  return {.set = false, .broken = true};
}

Status Store::Set(const std::string& name, const std::string& value) const {
  std::string sealed;
  if (!value.empty()) {
    // Sealing runs before the file lock is taken, so the platform call does not hold up the file
    // work of every Store.
    auto s = Seal(value);
    if (!s) return s.error();
    sealed = std::move(*s);
  }
  std::lock_guard lock(g_file_mu);
  auto table = Load(path_);
  bool malformed = false;
  if (!table) {
    // Read errors other than a malformed file are returned as they are, and nothing is written.
    if (!table.error().Is(ErrMalformed())) return table.error();
    util::Logf("{}，已重新建立", table.error().message());
    malformed = true;
    table = Table{};
  }
  if (!sealed.empty()) {
    (*table)[name] = sealed;
  } else if (table->erase(name) == 0) {
    return Ok();
  }
  if (malformed) {
    // Keep the damaged file for the user instead of silently dropping its other entries;
    // each damaged file gets a name of its own, so an earlier copy is never replaced.
    auto kept = util::KeepBadFile(path_, util::WallClock().Now());
    // If the copy cannot be kept, Set fails without writing, so the damaged file is never
    // overwritten.
    if (!kept) {
      return Error::Wrap(fmt::format("没能把损坏的 {} 留作备份（{}），为免丢掉它，没有保存",
                                     path_, kept.error().message()),
                         kept.error());
    }
    util::Logf("损坏的 {} 已留作 {}", path_, *kept);
  }
  Json doc = Json::object();
  // The std::map yields sorted keys, so the written object is in key order.
  for (const auto& [k, v] : *table) doc[k] = v;
  return util::WriteFileAtomic(path_, util::Dump(doc, 2), 0600);
}

}  // namespace th::secret
