#include "inst/restore_staging.h"

#include <fmt/format.h>

#include <algorithm>

#include "inst/backup.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/system_reason.h"
#include "util/text.h"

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
               util::SystemReason(ec));
  }
  return !ec;
}

// A world folder that a cut restore moved aside and the server lacks.
struct Aside {
  std::string name;  // the world folder's name
  fs::path from;     // where it is now
  fs::path to;       // where it goes back
  fs::path staging;  // the staging folder of a linked world folder, else empty
};

// The world folders of the server folder itself.
void FindAsideLocal(const fs::path& dir, std::vector<Aside>* out) {
  // Only the program's own folder: a link there would bring folders from elsewhere.
  std::error_code ec;
  if (fs::symlink_status(dir / ".tarnhold", ec).type() != fs::file_type::directory) return;
  for (const auto& staging : FoldersStartingWith(dir / ".tarnhold", kStagingPrefix)) {
    for (const auto& old : FoldersStartingWith(staging / "old", "")) {
      const std::string name = old.filename().string();
      const bool taken =
          std::any_of(out->begin(), out->end(), [&](const Aside& a) { return a.name == name; });
      if (!taken && NotThere(dir / name)) out->push_back({name, old, dir / name, {}});
    }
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
void FindAsideLinked(const fs::path& dir, std::vector<Aside>* out) {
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
      if (fs::is_directory(fs::symlink_status(staging / "old", ec))) {
        out->push_back({w, staging / "old", target, staging});
        break;
      }
    }
  }
}

std::vector<Aside> FindAside(const fs::path& dir) {
  std::vector<Aside> out;
  FindAsideLocal(dir, &out);
  FindAsideLinked(dir, &out);
  return out;
}

}  // namespace

fs::path restoreStaging(const fs::path& dir) {
  return dir / ".tarnhold" / (kStagingPrefix + util::RandomHex(kStagingHexBytes));
}

fs::path linkedRestoreStaging(const fs::path& target) {
  return target.parent_path() / (LinkedPrefix(target) + util::RandomHex(kStagingHexBytes));
}

std::vector<std::string> recoverCutRestore(const fs::path& dir) {
  // A local staging folder emptied so is discarded with the other leftovers
  // (discardLeftovers); a linked one holds only the new world now.
  std::vector<std::string> out;
  for (const auto& a : FindAside(dir)) {
    if (!MoveBack(a.from, a.to)) continue;
    out.push_back(a.name);
    if (!a.staging.empty()) (void)markDiscarded(a.staging);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string putBackLine(const std::vector<std::string>& names) {
  return "[Tarnhold] 上次还原备份没有完成（程序被中断），已把原来的世界 " +
         util::Join(names, "、") + " 放回服务器文件夹";
}

std::string leftAsideRefusal(const fs::path& dir, std::string_view action) {
  std::vector<std::string> names;
  std::vector<std::string> places;
  for (const auto& a : FindAside(dir)) {
    names.push_back(a.name);
    places.push_back(a.from.string());
  }
  if (names.empty()) return {};
  return fmt::format(
      "上次还原备份被打断，原来的世界 {} 还在 {}，没有放回服务器文件夹。放回之前不能{}："
      "重新打开 Tarnhold 时会再把它放回；不要这个旧世界了，就删掉那个文件夹",
      util::Join(names, "、"), util::Join(places, "、"), action);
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
    util::Logf("还原备份的临时文件夹 {} 没能改名：{}", staging.string(), util::SystemReason(ec));
    return std::nullopt;
  }
  return marked;
}

bool removeDiscarded(const fs::path& discarded, std::stop_token stop) {
  return RemoveFolder(discarded, stop);
}

std::vector<fs::path> discardLeftovers(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir / ".tarnhold", ec).type() == fs::file_type::directory) {
    for (const auto& staging : FoldersStartingWith(dir / ".tarnhold", kStagingPrefix)) {
      // An old world that could not go back (the server has that world folder again) is
      // the user's to look at.
      std::error_code sec;
      if (!fs::is_empty(staging / "old", sec) && !sec) {
        util::Logf("上次还原备份被打断，换下来的旧世界还留在 {}，没有删除", staging.string());
        continue;
      }
      (void)markDiscarded(staging);
    }
  }
  return discardedStagings(dir);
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
