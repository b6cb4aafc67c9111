// Restoring a world backup into a stopped server.
//
// The order keeps a world at every moment: the zip is checked and extracted into a
// staging folder inside the server folder, the current world goes into a safety backup,
// and only then are the world folders swapped by renames (rolled back on failure).
//
// A world folder that is a symbolic link (the world kept on another disk) is restored
// where the link points, and the link stays: its world is extracted into a staging
// folder beside the link's target, on the target's file system, and swapped there. A
// link whose target is missing is refused before anything is done.
//
// When the program is killed between the renames, the next start puts the old world
// back (restore_staging.h). The old world is removed after the answer.
#include <fmt/format.h>

#include <algorithm>

#include "inst/backup.h"
#include "inst/manager.h"
#include "inst/restore_staging.h"
#include "procutil/console.h"
#include "util/log.h"
#include "util/system_reason.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

const char kNotStopped[] = "请先停止服务器再还原备份";

// One rename of the swap, remembered so that it can be undone.
struct Move {
  fs::path from;
  fs::path to;
};

Status Rename(const fs::path& from, const fs::path& to, std::vector<Move>* done) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!ec) fs::rename(from, to, ec);
  if (ec) return Errorf("移动 {} 失败: {}", from.string(), util::SystemReason(ec));
  done->push_back({from, to});
  return Ok();
}

// Moves everything back; false when a move failed (then the staging folder still
// holds part of a world and must be kept).
bool Undo(std::vector<Move>& done) {
  bool ok = true;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->to, it->from, ec);
    if (ec) {
      ok = false;
      util::Logf("还原备份回滚失败，文件留在 {}（应回到 {}）：{}", it->to.string(),
                 it->from.string(), util::SystemReason(ec));
    }
  }
  done.clear();
  return ok;
}

// A world folder that is a link: where its files are, and the staging folder beside.
struct Linked {
  std::string name;
  fs::path target;
  fs::path staging;
};

// The links among the world folders of `dir`, or why one cannot be restored into.
Result<std::vector<Linked>> LinkedWorlds(const fs::path& dir,
                                         const std::vector<std::string>& names) {
  std::vector<Linked> out;
  std::error_code ec;
  const fs::path server = fs::canonical(dir, ec);
  if (ec) return Errorf("读取 {} 失败: {}", dir.string(), util::SystemReason(ec));
  for (const auto& w : names) {
    const fs::path link = dir / w;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
    const std::string points = fs::read_symlink(link, ec).string();
    const fs::path target = fs::canonical(link, ec);
    if (ec || !fs::is_directory(target, ec)) {
      return Errorf(
          "世界文件夹 {} 是指向 {} 的链接，但那里没有文件夹（所在的磁盘没有挂上？），无法还原。"
          "请先让链接指向世界所在的文件夹，或删掉这个链接后再还原",
          w, points);
    }
    // Swapping the target would move the server folder itself.
    const auto rel = server.lexically_relative(target);
    if (!rel.empty() && *rel.begin() != "..") {
      return Errorf("世界文件夹 {} 链接到 {}，它包含服务器文件夹本身，无法还原", w, points);
    }
    out.push_back({.name = w, .target = target, .staging = linkedRestoreStaging(target)});
  }
  return out;
}

}  // namespace

Result<int> Manager::RestoreBackup(std::string_view name, std::string_view file) {
  auto got = Get(name);
  if (!got) return got.error();
  const std::shared_ptr<Instance> in = *got;
  if (in->Status() != "stopped") return Error(kNotStopped);
  // The busy mark keeps a start out while the world is replaced; the state is looked at
  // again once the mark is set.
  if (!tryMarkBusy(name, "这台服务器正在还原备份，等还原完成后再启动")) {
    return Error("这台服务器正忙，请稍后再试");
  }
  struct Unmark {
    Manager* m;
    std::string name;
    ~Unmark() { m->unmarkBusy(name); }
  } unmark{this, std::string(name)};
  if (in->Status() != "stopped") return Error(kNotStopped);
  // No backup may be zipping the world that is about to be swapped, and none may start
  // until the swap is over.
  if (!beginRestore(name)) return Error("这台服务器正在备份，等备份完成后再还原");
  struct Ungate {
    Manager* m;
    std::string name;
    ~Ungate() { m->endRestore(name); }
  } ungate{this, std::string(name)};
  // A world that a cut restore left aside goes back first: replaced now, it would stay
  // aside for good, and the safety backup would hold the place without it.
  if (auto put_back = recoverCutRestore(in->Dir); !put_back.empty()) {
    in->Console->Append(putBackLine(put_back));
  }
  if (std::string why = leftAsideRefusal(in->Dir, "还原"); !why.empty()) return Error(why);

  auto copies = backupCopies(name, file);
  if (!copies) return copies.error();
  const fs::path zip = copies->front();
  const std::string base = zip.filename().string();
  const fs::path dir = in->Dir;
  const auto names = worldNames(dir);

  auto linked = LinkedWorlds(dir, names);
  if (!linked) return linked.error();
  std::vector<std::string> local;  // the world folders that are no links
  for (const auto& w : names) {
    if (std::none_of(linked->begin(), linked->end(), [&](const Linked& l) { return l.name == w; }))
      local.push_back(w);
  }

  const fs::path staging = restoreStaging(dir);
  // The staging folders go on every way out, unless a failed rollback left part of a
  // world in one.
  struct Cleanup {
    std::vector<fs::path> paths;
    ~Cleanup() {
      for (const auto& path : paths) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
          util::Logf("还原备份的临时文件夹删不掉：{}（{}）", path.string(), util::SystemReason(ec));
      }
    }
  } cleanup{{staging}};
  for (const auto& l : *linked) cleanup.paths.push_back(l.staging);
  const fs::path fresh = staging / "new";
  const fs::path old = staging / "old";

  auto extracted = unzipTo(zip, fresh, local);
  if (!extracted) {
    return Error::Wrap("解压备份失败: " + extracted.error().message(), extracted.error());
  }
  // The linked worlds' entries were skipped above; each is extracted on its own disk.
  for (const auto& l : *linked) {
    auto got = unzipTo(zip, l.staging / "new", {l.name});
    if (!got) return Error::Wrap("解压备份失败: " + got.error().message(), got.error());
    extracted->written += got->written;
    extracted->skipped -= got->written;
  }
  if (extracted->written == 0) {
    return Errorf("备份 {} 里没有这台服务器的世界存档（{}），已中止还原", base,
                  util::Join(names, "、"));
  }

  const auto current = WorldDirs(dir);
  if (!current.empty()) {
    auto safety = createBackup(name, kSafetyLabel, base);
    if (!safety) {
      return Error::Wrap("还原前自动备份失败，已中止: " + safety.error().message(), safety.error());
    }
  }

  std::vector<Move> done;
  const auto undo = [&] {
    if (!Undo(done)) cleanup.paths.clear();
  };
  for (const auto& w : current) {
    if (std::find(local.begin(), local.end(), w) == local.end()) continue;
    if (Status st = Rename(dir / w, old / w, &done); !st) {
      undo();
      return Error::Wrap("清理旧世界失败: " + st.error().message(), st.error());
    }
  }
  for (const auto& w : local) {
    std::error_code ec;
    if (!fs::exists(fresh / w, ec)) continue;
    if (Status st = Rename(fresh / w, dir / w, &done); !st) {
      undo();
      return Error::Wrap("解压备份失败: " + st.error().message(), st.error());
    }
  }
  // A linked world the backup does not hold becomes an empty folder, so that the link
  // still leads somewhere.
  for (const auto& l : *linked) {
    std::error_code ec;
    fs::create_directories(l.staging / "new" / l.name, ec);
    Status st =
        ec ? Errorf("创建文件夹 {} 失败: {}", l.staging.string(), util::SystemReason(ec)) : Ok();
    if (st) st = Rename(l.target, l.staging / "old", &done);
    if (!st) {
      undo();
      return Error::Wrap("清理旧世界失败: " + st.error().message(), st.error());
    }
    if (Status moved = Rename(l.staging / "new" / l.name, l.target, &done); !moved) {
      undo();
      return Error::Wrap("解压备份失败: " + moved.error().message(), moved.error());
    }
  }
  in->Console->Append("[Tarnhold] 世界已还原至备份 " + base);
  discardOldWorld(in->Dir, &cleanup.paths);
  return extracted->skipped;
}

void Manager::discardOldWorld(std::string_view dir, std::vector<fs::path>* stagings) {
  // On a busy disk removing the old world takes longer than the rest of the restore, so
  // it goes after the answer. It is marked first: a kill before it is gone leaves it to
  // the next start, never where a cut restore's world would be put back from.
  std::vector<fs::path> discarded;
  std::erase_if(*stagings, [&](const fs::path& staging) {
    auto marked = markDiscarded(staging);
    if (marked) discarded.push_back(std::move(*marked));
    return marked.has_value();
  });
  // Registered before the restore leaves its busy mark, so that a deletion that follows
  // takes the removal over.
  removeOldWorlds(oldWorlds_.Add(std::string(dir), discarded));
}

void Manager::removeOldWorlds(std::vector<std::shared_ptr<OldWorldRemoval>> removals) {
  if (removals.empty()) return;
  RemoveOldWorldFn remove = options_.remove_discarded;
  if (!remove) remove = [](const fs::path& p, std::stop_token stop) { removeDiscarded(p, stop); };
  if (SpawnTask([this, remove, removals](std::stop_token stop) {
        oldWorlds_.Run(removals, remove, stop);
      })) {
    return;
  }
  // The manager is going away, or no thread is to be had: what is left is the next
  // start's (the old worlds are marked as discarded).
  std::stop_source gone;
  gone.request_stop();
  oldWorlds_.Run(removals, remove, gone.get_token());
}

}  // namespace th::inst
