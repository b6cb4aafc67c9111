// Removing an instance from the list, with or without its folder.
#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "app/config.h"
#include "app/paths.h"
#include "inst/manager.h"
#include "inst/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

std::string Canon(std::string_view dir) { return util::ToLowerASCII(realPath(dir)); }

// Whether `dir` is `other` or one of its ancestors (canonical, lower-cased paths).
bool IsOrContains(const std::string& dir, const std::string& other) {
  if (dir == other) return true;
  std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return other.starts_with(prefix);
}

Status releaseInstanceDir(const Instance& in) {
  fs::path file = fs::path(in.Dir) / "instance.json";
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return Ok();
  fs::rename(file, fs::path(in.Dir) / "instance.json.bak", ec);
  if (ec) {
    return Error::Wrap(
        fmt::format("没能把这台服务器移出列表（{}）。可以关掉占用这个文件夹的程序再试。",
                    ec.message()),
        Error(ec.message()));
  }
  return Ok();
}

// Folders a deletion must never take with it: the data root, every servers and backups
// root, and the folders of the other listed instances.
std::vector<std::string> ProtectedFolders(const std::vector<std::shared_ptr<Instance>>& others) {
  std::vector<std::string> out;
  if (!app::DataDir().empty()) out.push_back(app::DataDir());
  for (const auto& r : app::InstanceRoots()) out.push_back(r);
  for (const auto& r : app::AllBackupRoots()) out.push_back(r);
  for (const auto& in : others) out.push_back(in->Dir);
  return out;
}

// `take_over` is called once the folder may go; it returns the folders of the old
// worlds of restores whose removal it took over, for this removal to finish.
Status safeRemoveInstanceDir(const Instance& in,
                             const std::vector<std::shared_ptr<Instance>>& others,
                             const std::function<std::vector<fs::path>()>& take_over) {
  std::string clean = util::CleanPath(in.Dir);
  auto refuse = [&] { return Errorf("服务器文件夹异常，已拒绝删除：{}", clean); };
  std::string parent = fs::path(clean).parent_path().string();
  if (parent.empty() || parent == clean) return refuse();
  if (!app::DataDir().empty() && clean == util::CleanPath(app::DataDir())) return refuse();
  std::string mine = Canon(clean);
  for (const auto& p : ProtectedFolders(others)) {
    if (IsOrContains(mine, Canon(p))) return refuse();
  }
  fs::path file = fs::path(clean) / "instance.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return Errorf("找不到 instance.json，已拒绝删除: {}", clean);
  Settings s;
  if (!readSettingsFile(file, &s) || s.Name != in.Name) {
    return Errorf(
        "这个文件夹对不上这台服务器（instance.json 读不出来，或里面的名字不一致），已拒绝删除: {}",
        clean);
  }
  // A removal of an old world still working in the folder would take files away under
  // remove_all, which then fails; it stops first. Those beside the target of a linked
  // world folder lie outside and go here too: nothing would find them again.
  for (const auto& old : take_over()) {
    std::error_code old_ec;
    fs::remove_all(old, old_ec);
    if (old_ec) {
      util::Logf("还原备份换下来的旧世界删不掉：{}（{}）", old.string(), old_ec.message());
    }
  }
  // remove_all never follows a symbolic link: a link inside (or the folder itself, when
  // it is one) is removed as a link and its target stays.
  fs::remove_all(clean, ec);
  if (ec) return Error::Wrap(fmt::format("删除文件失败: {}", ec.message()), Error(ec.message()));
  return Ok();
}

}  // namespace

Status Manager::Delete(std::string_view name, bool delete_files) {
  auto got = Get(name);
  if (!got) return got.error();
  std::shared_ptr<Instance> in = *got;
  if (isPacking(name)) return Error("这台服务器正在打包，等打包完成后再删除或移出列表");
  // Start refuses a marked server, so that none runs on a half-deleted folder. The mark
  // is set before the state is looked at (Start looks at the mark under the instance
  // lock), so a start cannot slip in between.
  if (!tryMarkBusy(name, "这台服务器正在删除，不能启动")) {
    return Error("这台服务器正忙，请稍后再试");
  }
  struct Unmark {
    Manager* m;
    std::string_view n;
    ~Unmark() { m->unmarkBusy(n); }
  } unmark{this, name};
  if (in->Status() != "stopped") return Error("请先停止服务器再删除");

  std::string mine = Canon(in->Dir);
  std::vector<std::string> remembered;
  for (const auto& dir : app::InstanceDirs()) {
    if (Canon(dir) == mine) remembered.push_back(dir);
  }
  std::vector<std::shared_ptr<Instance>> others;
  for (auto& other : List()) {
    if (other != in) others.push_back(std::move(other));
  }
  const auto take_over = [&] { return oldWorlds_.TakeOver(in->Dir); };
  Status s = delete_files ? safeRemoveInstanceDir(*in, others, take_over) : releaseInstanceDir(*in);
  if (!s) return s;
  {
    std::lock_guard lock(mu_);
    if (auto it = insts_.find(name); it != insts_.end() && it->second == in) {
      insts_.erase(it);
      ++insts_version_;
    }
  }
  for (const auto& dir : remembered) {
    if (Status f = app::ForgetInstanceDir(dir); !f) {
      util::Logf("删除「{}」后没能从设置里去掉它的文件夹: {}", name, f.error().message());
    }
  }
  return Ok();
}

}  // namespace th::inst
