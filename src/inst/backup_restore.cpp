// Restoring a world backup into a stopped server.
//
// The order keeps a world at every moment: the zip is checked and extracted into a
// staging folder inside the server folder, the current world goes into a safety backup,
// and only then are the world folders swapped by renames (rolled back on failure).
#include <fmt/format.h>

#include "inst/backup.h"
#include "inst/manager.h"
#include "procutil/console.h"
#include "util/crypto.h"
#include "util/log.h"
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
  if (ec) return Errorf("移动 {} 失败: {}", from.string(), ec.message());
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
                 it->from.string(), ec.message());
    }
  }
  done.clear();
  return ok;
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

  auto copies = backupCopies(name, file);
  if (!copies) return copies.error();
  const fs::path zip = copies->front();
  const std::string base = zip.filename().string();
  const fs::path dir = in->Dir;
  const auto names = worldNames(dir);

  const fs::path staging = dir / ".tarnhold" / ("restore-" + util::RandomHex(6));
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      if (path.empty()) return;
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) util::Logf("还原备份的临时文件夹删不掉：{}（{}）", path.string(), ec.message());
    }
  } cleanup{staging};
  const fs::path fresh = staging / "new";
  const fs::path old = staging / "old";

  auto extracted = unzipTo(zip, fresh, names);
  if (!extracted) {
    return Error::Wrap("解压备份失败: " + extracted.error().message(), extracted.error());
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
  for (const auto& w : current) {
    if (Status st = Rename(dir / w, old / w, &done); !st) {
      if (!Undo(done)) cleanup.path.clear();
      return Error::Wrap("清理旧世界失败: " + st.error().message(), st.error());
    }
  }
  for (const auto& w : names) {
    std::error_code ec;
    if (!fs::exists(fresh / w, ec)) continue;
    if (Status st = Rename(fresh / w, dir / w, &done); !st) {
      if (!Undo(done)) cleanup.path.clear();
      return Error::Wrap("解压备份失败: " + st.error().message(), st.error());
    }
  }
  in->Console->Append("[Tarnhold] 世界已还原至备份 " + base);
  return extracted->skipped;
}

}  // namespace th::inst
