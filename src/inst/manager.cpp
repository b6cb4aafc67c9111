#include "inst/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "inst/backup.h"
#include "inst/paths.h"
#include "inst/port.h"
#include "inst/restore_staging.h"
#include "inst/runes.h"
#include "inst/sweep.h"
#include "platform/desktop.h"
#include "platform/usable_cpus.h"
#include "procutil/console.h"
#include "tasks/manager.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

std::string FoldKey(std::string_view dir) { return util::ToLowerASCII(realPath(dir)); }

// Whether `outer` is `inner` or one of its ancestors (canonical, lower-cased paths).
bool SameOrAncestor(const std::string& outer, const std::string& inner) {
  if (outer == inner) return true;
  std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

// Runs fn(i) for every i < n: on this thread for a few, else on up to four threads (with
// fewer when the system gives fewer). Each server folder costs a few file reads and some
// parsing; with hundreds of servers the start waits for them.
template <typename Fn>
void ForEachIndex(size_t n, const Fn& fn) {
  constexpr size_t kPerThread = 32;
  const size_t cores = static_cast<size_t>(platform::UsableCpus());
  const size_t threads = std::min<size_t>({n / kPerThread, cores, 4});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  util::RunOnThreads(std::max<size_t>(threads, 1), work);
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)), tasks_(tasks::NewManager(*options_.clock)) {
  crashHandler_ = [this](std::shared_ptr<Instance> in, int64_t gen, std::stop_token stop) {
    crashRestart(in, gen, stop);
  };
  startScheduler();
}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(ManagerOptions options) {
  auto m = std::make_unique<Manager>(std::move(options));
  m->load();
  return m;
}

void Manager::load() {
  // Every server folder with its key: the same folder reached twice (a root entry that
  // is also remembered) is loaded once, without a message.
  std::vector<std::string> offered;
  std::vector<std::string> keys;
  for (const auto& root : app::InstanceRoots()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;  // a root that cannot be listed is skipped without a message
    std::vector<std::string> names;
    for (const auto& entry : it) {
      std::error_code sec;
      // Entries are taken as listed: a link to a folder is not a folder here. The
      // listing's own types answer without a look-up per entry.
      if (!entry.is_symlink(sec) && entry.is_directory(sec)) {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    // A folder listed in a root is no link, so its real path is the root's with its name.
    const fs::path real_root = realPath(root);
    for (const auto& n : names) {
      offered.push_back((fs::path(root) / n).string());
      keys.push_back(util::ToLowerASCII((real_root / n).string()));
    }
  }
  const size_t roots_end = offered.size();
  for (const auto& dir : app::InstanceDirs()) offered.push_back(dir);
  keys.resize(offered.size());
  ForEachIndex(offered.size() - roots_end,
               [&](size_t i) { keys[roots_end + i] = FoldKey(offered[roots_end + i]); });
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < offered.size(); ++i) {
    if (seen.insert(keys[i]).second) dirs.push_back(offered[i]);
  }
  const BackupFolders backups = listBackupFolders();
  // Each folder is read (and swept) on its own; the order of the list then decides, as
  // it always did, which of two folders with one name is kept.
  struct Found {
    Settings s;
    Status st;
    std::vector<std::string> put_back;  // world folders a cut restore had moved aside
    std::vector<fs::path> leftovers;    // discarded staging folders still to remove
  };
  std::vector<Found> found(dirs.size());
  ForEachIndex(dirs.size(), [&](size_t i) {
    Found& f = found[i];
    f.st = readSettings(dirs[i], &f.s);
    // The name also names the instance's backup folder: it must obey the name rules.
    if (f.st) f.st = validateName(f.s.Name);
    // Nothing writes there yet: a world a crash left aside goes back (renames only, so
    // the server is whole when it is listed), and what else it left behind can go. The
    // folders of a restore can hold a whole world: they go after loading.
    if (f.st) f.put_back = recoverCutRestore(dirs[i]);
    if (f.st) f.leftovers = discardLeftovers(dirs[i]);
    if (f.st) sweepServerTemps(dirs[i], backups.Of(f.s.Name));
  });
  std::vector<std::shared_ptr<OldWorldRemoval>> removals;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    Settings& s = found[i].s;
    const Status& st = found[i].st;
    if (!st && st.error().Is(ErrSettingsNotExist())) continue;
    if (!st) {
      util::Logf("实例配置读不出来，这个目录没有列出来：{}（{}）", dir, st.error().message());
      continue;
    }
    // Also those of a folder skipped below: they are no world of anyone.
    auto mine = oldWorlds_.Add(dir, found[i].leftovers);
    removals.insert(removals.end(), mine.begin(), mine.end());
    std::unique_lock lock(mu_);
    if (insts_.contains(s.Name)) {
      lock.unlock();
      util::Logf("实例名冲突，已跳过重复目录：{}（{}）", s.Name, dir);
      continue;
    }
    std::string name = s.Name;
    auto in = std::make_shared<Instance>(std::move(s), dir, *options_.clock);
    if (!found[i].put_back.empty()) in->Console->Append(putBackLine(found[i].put_back));
    insts_.emplace(name, std::move(in));
    ++insts_version_;
  }
  removeOldWorlds(std::move(removals));
}

std::vector<std::shared_ptr<Instance>> Manager::List() const {
  std::vector<std::shared_ptr<Instance>> out;
  uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    if (listed_version_ == insts_version_) return listed_;
    version = insts_version_;
    out.reserve(insts_.size());
    for (const auto& [name, in] : insts_) out.push_back(in);
  }
  std::vector<std::pair<util::SysTime, std::shared_ptr<Instance>>> keyed;
  keyed.reserve(out.size());
  for (auto& in : out) {
    util::SysTime created;
    {
      std::lock_guard lock(in->procMu);
      created = in->CreatedAt;
    }
    keyed.emplace_back(created, std::move(in));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  out.clear();
  for (auto& [t, in] : keyed) out.push_back(std::move(in));
  std::lock_guard lock(mu_);
  if (version == insts_version_) {
    listed_ = out;
    listed_version_ = version;
  }
  return out;
}

Result<std::shared_ptr<Instance>> Manager::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = insts_.find(name);
  if (it == insts_.end()) return Errorf("服务器「{}」不存在", name);
  return it->second;
}

Status Manager::Add(std::shared_ptr<Instance> in) {
  std::lock_guard lock(mu_);
  if (insts_.contains(in->Name)) return Errorf("已有同名的服务器「{}」", in->Name);
  std::string name = in->Name;
  insts_.emplace(std::move(name), std::move(in));
  ++insts_version_;
  return Ok();
}

std::vector<std::string> Manager::log4jFlagsOf(const Settings& s, const std::string& dir) const {
  return log4jFlags(s, dir, options_.version_order);
}

Status Manager::UpdateSettings(std::string_view name, int64_t xmx_mb, int64_t xms_mb,
                               std::string_view console_encoding,
                               const std::optional<std::vector<std::string>>& extra_jvm) {
  auto got = Get(name);
  if (!got) return got.error();
  Instance& in = **got;
  if (!console_encoding.empty() && console_encoding != "gbk" && console_encoding != "auto" &&
      console_encoding != "utf-8") {
    return Errorf("不支持的控制台编码: {}", console_encoding);
  }
  std::lock_guard lock(in.procMu);
  if (extra_jvm) {
    for (const auto& arg : *extra_jvm) {
      if (std::find(in.ExtraJVM.begin(), in.ExtraJVM.end(), arg) != in.ExtraJVM.end()) continue;
      if (runes::HasControl(arg)) return Error("JVM 参数里不能有换行、制表符这类控制字符");
      if (arg.find('"') != std::string::npos) return Error("JVM 参数里不能有双引号");
    }
  }
  // A copy is changed and saved; it takes the place of the live settings only once it
  // is on disk, so a failed save leaves the old values in force.
  Settings next = in;
  if (xmx_mb > 0) {
    if (xmx_mb < 512) return Error("最大内存不能低于 512MB");
    if (xms_mb < 128 || xms_mb > xmx_mb) xms_mb = std::min<int64_t>(xmx_mb, 1024);
    next.XmxMB = xmx_mb;
    next.XmsMB = xms_mb;
  }
  if (!console_encoding.empty()) next.ConsoleEncoding = std::string(console_encoding);
  if (extra_jvm) next.ExtraJVM = withJVMFlags(*extra_jvm, log4jFlagsOf(next, in.Dir));
  if (Status s = saveSettings(next, in.Dir); !s) return s;
  in.ReplaceSettings(std::move(next));
  return writeRunBat(in, in.Dir);
}

Status Manager::SetJava(std::string_view name, int64_t java_major, const std::string& java_path) {
  auto got = Get(name);
  if (!got) return got.error();
  Instance& in = **got;
  std::error_code ec;
  auto st = fs::status(java_path, ec);
  if (java_path.empty() || ec || !fs::exists(st) || fs::is_directory(st)) {
    return Errorf("找不到 Java：{}", java_path);
  }
  std::lock_guard lock(in.procMu);
  Settings next = in;
  next.JavaMajor = java_major;
  next.JavaPath = java_path;
  if (Status s = saveSettings(next, in.Dir); !s) return s;
  in.ReplaceSettings(std::move(next));
  return writeRunBat(in, in.Dir);
}

Status Manager::OpenDir(std::string_view name, std::string_view sub) {
  auto got = Get(name);
  if (!got) return got.error();
  const Instance& in = **got;
  std::string target = in.Dir;
  std::string s(util::TrimSpace(sub));
  if (!s.empty()) {
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string clean = util::CleanPath(s);
    if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) {
      return Error("只能打开服务器文件夹里面的文件夹");
    }
    target = (fs::path(in.Dir) / clean).string();
  }
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return Error("这个文件夹还不存在（服务器可能还没生成它）");
  const std::string folder = util::CleanPath(target);
  return platform::ShowFolder(
      folder, options_.opener,
      options_.has_display ? options_.has_display() : platform::HasDisplay());
}

bool Manager::isPacking(std::string_view name) const {
  std::lock_guard lock(mu_);
  return packing_.contains(name);
}

bool Manager::tryMarkPacking(std::string_view name) {
  std::lock_guard lock(mu_);
  return packing_.emplace(name).second;
}

void Manager::unmarkPacking(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = packing_.find(name); it != packing_.end()) packing_.erase(it);
}

std::function<void()> Manager::BeginPacking(std::string_view name) {
  if (!tryMarkPacking(name)) return nullptr;
  auto once = std::make_shared<std::once_flag>();
  return [this, once, n = std::string(name)] { std::call_once(*once, [&] { unmarkPacking(n); }); };
}

Result<Reservation> Manager::Reserve(std::string_view name, std::string_view dir) {
  Reservation r{.name = std::string(name), .dir_key = dirKey(dir)};
  std::lock_guard lock(mu_);
  if (insts_.contains(name)) return Errorf("已有同名的服务器「{}」", name);
  if (creating_.contains(name)) return Errorf("「{}」正在创建中，请稍候", name);
  std::string mine = r.dir_key.substr(4);
  for (const auto& key : creating_) {
    if (!key.starts_with("dir:")) continue;
    std::string other = key.substr(4);
    if (SameOrAncestor(other, mine) || SameOrAncestor(mine, other)) {
      return Error("这个文件夹（或它的上层、下层）正在新建或接管中，请稍候");
    }
  }
  creating_.insert(r.name);
  creating_.insert(r.dir_key);
  return r;
}

void Manager::Release(const Reservation& r) {
  std::lock_guard lock(mu_);
  creating_.erase(r.name);
  creating_.erase(r.dir_key);
}

void Manager::SetStartHook(StartHook hook) {
  std::lock_guard lock(autoMu_);
  startHook_ = std::move(hook);
}

void Manager::SetLineHook(LineHook hook) {
  std::lock_guard lock(autoMu_);
  lineHook_ = std::move(hook);
}

void Manager::SetAutoHook(AutoHook hook) {
  std::lock_guard lock(autoMu_);
  autoHook_ = std::move(hook);
}

void Manager::beforeStart(const Instance& in) {
  StartHook hook;
  {
    std::lock_guard lock(autoMu_);
    hook = startHook_;
  }
  if (hook && in.Status() == "stopped") hook(in.Name);
}

void Manager::noteLines(const Instance& in, const std::vector<procutil::Chunk>& lines) {
  LineHook hook;
  {
    std::lock_guard lock(autoMu_);
    hook = lineHook_;
  }
  if (!hook) return;
  std::vector<std::string_view> views;
  for (const procutil::Chunk& chunk : lines) {
    for (std::string_view line : chunk) views.push_back(line);
  }
  if (!views.empty()) hook(in.Name, views);
}

void Manager::noteAuto(const AutoAction& action) {
  AutoHook hook;
  {
    std::lock_guard lock(autoMu_);
    hook = autoHook_;
  }
  if (hook) hook(action);
}

void Manager::waitPortFree(const Instance& in) {
  PortTest t = startPort(in, in.Dir, in.ExtraJVMSnapshot());
  if (!t.test) return;
  for (int i = 0; i < options_.port_wait_tries; ++i) {
    if (in.Status() != "stopped") return;
    if (checkBindPort(t.network, t.host, t.port)) return;
    if (i == 0)
      in.Console->Append(fmt::format("[Tarnhold] 端口 {} 还被占着，等一会儿再启动", t.port));
    std::this_thread::sleep_for(options_.port_wait_step);
  }
}

Status validateName(std::string_view raw) {
  std::string_view name = util::TrimSpace(raw);
  size_t runes_count = util::RuneCount(name);
  if (runes_count == 0 || runes_count > 40) return Error("服务器名称需为 1~40 个字符");
  if (runes::HasControl(name)) return Error("服务器名称不能包含换行、制表符这类控制字符");
  constexpr std::string_view kForbidden = "\\/:*?\"<>|";
  if (name.find_first_of(kForbidden) != std::string_view::npos) {
    return Errorf("服务器名称不能包含字符 {}", kForbidden);
  }
  if (name == "." || name == ".." || name.ends_with('.')) return Error("服务器名称不合法");
  return Ok();
}

}  // namespace th::inst
