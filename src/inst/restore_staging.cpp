#include "inst/restore_staging.h"

#include <algorithm>

#include "inst/backup.h"
#include "util/crypto.h"
#include "util/log.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

constexpr char kStagingPrefix[] = "restore-";
constexpr char kLinkedMark[] = ".tarnhold-restore-";
constexpr size_t kStagingHexBytes = 6;
// What replaces "restore-" in the name of a finished restore's staging folder.
constexpr std::string_view kDiscardWord = "discard-";
constexpr char kLinkedDiscardedMark[] = ".tarnhold-discard-";

// The name a fresh staging folder of a linked world starts with.
std::string LinkedPrefix(const fs::path& target) {
  return "." + target.filename().string() + kLinkedMark;
}

bool NotThere(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

bool IsPlainFolder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// The folders in `dir` whose names start with `prefix`, sorted.
std::vector<fs::path> FoldersStartingWith(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix) && IsPlainFolder(*it)) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool MoveBack(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    util::Logf("上次还原备份被打断，换下来的旧世界 {} 没能放回 {}：{}", from.string(), to.string(),
               ec.message());
  }
  return !ec;
}

void RemoveStaging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) util::Logf("还原备份的临时文件夹删不掉：{}（{}）", staging.string(), ec.message());
}

// The world folders of the server folder itself.
void PutBackLocal(const fs::path& dir, std::vector<std::string>* out) {
  // Only the program's own folder: a link there would bring folders from elsewhere.
  std::error_code ec;
  if (fs::symlink_status(dir / ".tarnhold", ec).type() != fs::file_type::directory) return;
  for (const auto& staging : FoldersStartingWith(dir / ".tarnhold", kStagingPrefix)) {
    bool moved = false;
    for (const auto& old : FoldersStartingWith(staging / "old", "")) {
      const std::string name = old.filename().string();
      if (!NotThere(dir / name) || !MoveBack(old, dir / name)) continue;
      out->push_back(name);
      moved = true;
    }
    if (moved && fs::is_empty(staging / "old", ec) && !ec) RemoveStaging(staging);
  }
}

// Empties and removes `folder`, deepest entries first; false when stopped or when
// something could not be removed. Each folder is listed whole before its entries go, so
// that no removal races the listing. (remove_all cannot be stopped.)
bool RemoveFolder(const fs::path& folder, const std::stop_token& stop) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return false;
  for (const auto& e : entries) {
    if (stop.stop_requested()) return false;
    if (IsPlainFolder(e)) {
      if (!RemoveFolder(e.path(), stop)) return false;
    } else if (fs::remove(e.path(), ec); ec) {
      return false;
    }
  }
  fs::remove(folder, ec);
  return !ec;
}

// The link targets of the world folders of `dir` that are links to folders.
std::vector<fs::path> LinkTargets(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& w : worldNames(dir)) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(dir / w, ec))) continue;
    fs::path target = fs::canonical(dir / w, ec);
    if (!ec && fs::is_directory(target, ec)) out.push_back(target);
  }
  return out;
}

// World folders that are links whose target a cut restore moved aside.
void PutBackLinked(const fs::path& dir, std::vector<std::string>* out) {
  for (const auto& w : worldNames(dir)) {
    const fs::path link = dir / w;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec)) ||
        fs::status(link, ec).type() != fs::file_type::not_found) {
      continue;
    }
    fs::path target = fs::read_symlink(link, ec);
    if (ec) continue;
    if (target.is_relative()) target = dir / target;
    target = fs::weakly_canonical(target, ec);
    if (ec || !NotThere(target)) continue;
    for (const auto& staging : FoldersStartingWith(target.parent_path(), LinkedPrefix(target))) {
      if (!fs::is_directory(fs::symlink_status(staging / "old", ec)) ||
          !MoveBack(staging / "old", target)) {
        continue;
      }
      out->push_back(w);
      RemoveStaging(staging);
      break;
    }
  }
}

}  // namespace

fs::path restoreStaging(const fs::path& dir) {
  return dir / ".tarnhold" / (kStagingPrefix + util::RandomHex(kStagingHexBytes));
}

fs::path linkedRestoreStaging(const fs::path& target) {
  return target.parent_path() / (LinkedPrefix(target) + util::RandomHex(kStagingHexBytes));
}

std::vector<std::string> recoverCutRestore(const fs::path& dir) {
  std::vector<std::string> out;
  PutBackLocal(dir, &out);
  PutBackLinked(dir, &out);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> markDiscarded(const fs::path& staging) {
  std::string name = staging.filename().string();
  const std::string_view word = kStagingPrefix;
  const size_t at = name.rfind(word);
  if (at == std::string::npos) return std::nullopt;
  name.replace(at, word.size(), kDiscardWord);
  const fs::path marked = staging.parent_path() / name;
  std::error_code ec;
  fs::rename(staging, marked, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;  // never made
  if (ec) {
    util::Logf("还原备份的临时文件夹 {} 没能改名：{}", staging.string(), ec.message());
    return std::nullopt;
  }
  return marked;
}

void removeDiscarded(const fs::path& discarded, std::stop_token stop) {
  if (!RemoveFolder(discarded, stop)) {
    util::Logf("还原备份换下来的旧世界还没删完，下次启动时再删：{}", discarded.string());
  }
}

std::vector<fs::path> discardedStagings(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::symlink_status(dir / ".tarnhold", ec).type() == fs::file_type::directory) {
    out = FoldersStartingWith(dir / ".tarnhold", kDiscardWord);
  }
  for (const auto& target : LinkTargets(dir)) {
    const std::string prefix = "." + target.filename().string() + kLinkedDiscardedMark;
    for (auto& p : FoldersStartingWith(target.parent_path(), prefix)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace th::inst
