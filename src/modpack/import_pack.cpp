// The modpack import task: create the server from the pack's core, resolve CurseForge
// references, download the pack's files six at a time through a guarded client, unpack
// the override folders, keep or list the files that could not be fetched.
#include "modpack/import_pack.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "app/config.h"
#include "app/endpoints.h"
#include "dl/fetch.h"
#include "dl/guarded.h"
#include "inst/control_files.h"
#include "inst/create.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "modinfo/modinfo.h"
#include "modpack/import.h"
#include "modpack/import_files.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/file_hold.h"
#include "util/files.h"
#include "util/text.h"
#include "util/thread_start.h"
#include "winname/winname.h"

namespace th::modpack {

namespace fs = std::filesystem;

namespace {

// The task's eight step names, indexed from 0; runImport starts steps 6 and 7 itself.
const std::vector<std::string>& PackSteps() {
  static const std::vector<std::string> steps = {
      "解析版本信息", "准备 Java 运行时", "下载服务端核心", "安装服务端",
      "写入配置文件", "生成启动脚本",     "下载整合包文件", "应用整合包覆盖"};
  return steps;
}

// The pending files of one import; download threads add to it.
struct importJob {
  // Guards files: download threads add hash failures while other downloads are still running.
  std::mutex mu;
  std::vector<PendingFile> files;
  void add(PendingFile f) {
    std::lock_guard lock(mu);
    files.push_back(std::move(f));
  }
  std::vector<PendingFile> take() {
    std::lock_guard lock(mu);
    return std::exchange(files, {});
  }
};

struct keptFile {
  std::string path, source;
};

// Receives the override entries of one import.
struct overrideSink {
  std::string dir;
  std::map<std::string, std::string> written;  // folded path → last path written
  std::vector<std::string> skipped, clashes;

  // A path overrideAllowed refuses is recorded as skipped and is not an error.
  Status write(const std::string& path, EntryReader& content) {
    if (!overrideAllowed(path)) {
      skipped.push_back(path);
      return Ok();
    }
    const std::string key = winname::Fold(path);
    // Paths that fold to the same key but are spelled differently clash. With "config/A.toml"
    // written first and "config/a.toml" after, the first is removed and the second listed in
    // clashes. The same exact path again just overwrites it.
    if (auto it = written.find(key); it != written.end() && it->second != path) {
      // On Windows the two are one file and the later one wins: so here too, the
      // earlier one goes instead of lying beside it.
      clashes.push_back(path);
      removeWritten(it->second);
    }
    written[key] = path;
    return writeEntryFile(dir, path, content);
  }

  // Removes a file written earlier, and the folders that held only it.
  void removeWritten(const std::string& rel) {
    std::error_code ec;
    // After the file goes, its parent folders are removed from the deepest up while empty. The
    // walk stops at the first non-empty folder or error, and never reaches dir itself: for
    // "a/b/c.txt" it tries "a/b", then "a".
    fs::remove(fs::path(dir) / rel, ec);
    for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) {
      const fs::path at = fs::path(dir) / up;
      if (!fs::is_empty(at, ec) || ec || !fs::remove(at, ec)) break;
    }
  }
};

// At most `n` running at once, and the first error of any.
class Downloads {
 public:
  // free_ counts open slots, starting at n.
  explicit Downloads(int n) : free_(n) {}
  ~Downloads() { Wait(); }
  std::optional<Error> Failed() {
    std::lock_guard lock(mu_);
    return error_;
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
  }
  // Runs `fn` once a slot is free, on a thread of its own, or on this one when the
  // system gives no thread.
  void Start(std::function<void()> fn) {
    {
      std::unique_lock lock(mu_);
      // Blocks the caller until a running download gives its slot back.
      cv_.wait(lock, [&] { return free_ > 0; });
      --free_;
    }
    // Reserving before the thread starts means the push_back below cannot throw while a started
    // thread is left unowned.
    threads_.reserve(threads_.size() + 1);
    // The slot is returned and waiters woken only after fn has finished.
    auto run = [this, fn = std::move(fn)] {
      fn();
      std::lock_guard l(mu_);
      ++free_;
      cv_.notify_all();
    };
    auto started = util::StartThread(run);
    if (started) {
      threads_.push_back(std::move(*started));
    } else {
      // Runs inline; the caller continues only after this download ends.
      run();  // gives the slot back when done
    }
  }
  // Also run by the destructor, so no thread outlives the references its function captured.
  void Wait() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::optional<Error> error_;
  std::vector<std::thread> threads_;
};

// The highest Java major the mods and plugins ask for above `current`, and who asks.
std::pair<int, std::vector<std::string>> javaRequiredBy(const std::string& dir, int current) {
  // Only mods asking for more than current count; a mods or plugins folder that cannot be read is
  // skipped. Each entry names the file, its ID when known, and the major it asks for.
  int highest = 0;
  std::vector<std::string> who;
  for (const char* sub : {"mods", "plugins"}) {
    auto mods = modinfo::ReadDir((fs::path(dir) / sub).string());
    if (!mods) continue;
    for (const modinfo::Mod& m : *mods) {
      const int need = modinfo::JavaMajorOf(m);
      if (need <= current) continue;
      highest = std::max(highest, need);
      who.push_back(m.ID.empty() ? fmt::format("{}（要 Java {}）", m.File, need)
                                 : fmt::format("{}（{}，要 Java {}）", m.File, m.ID, need));
    }
  }
  return {highest, who};
}

}  // namespace

std::shared_ptr<dl::Client> newPackClient(std::function<bool(std::string_view)> known) {
  return dl::GuardedClient(std::move(known));
}

Importer::Importer(inst::Manager& mgr, ImportOptions options)
    : mgr_(mgr),
      options_(std::move(options)),
      policy_(options_.endpoints ? *options_.endpoints : app::Endpoints{}, options_.lookup),
      cf_(CFApi::From(options_.endpoints ? *options_.endpoints : app::Endpoints{})) {
  // The leading dots make only hosts below these domains match.
  known_suffixes_ = {".githubusercontent.com", "." + cf_.cdn, ".modrinth.com"};
}

TrustFn Importer::trust() const {
  // Without a trust function in the options, the hosts trusted under the "modpack" key are used.
  return options_.trust ? options_.trust : TrustFn(app::TrustedHostFunc("modpack"));
}

std::shared_ptr<dl::Client> Importer::newClient() const {
  if (options_.new_client) return options_.new_client();
  // The guarded client accepts a host the policy allows without user trust, or one ending in a
  // known suffix.
  return newPackClient([this](std::string_view host) {
    if (policy_.IsAllowedHost(host, nullptr)) return true;
    return std::any_of(known_suffixes_.begin(), known_suffixes_.end(),
                       [&](const std::string& s) { return host.ends_with(s); });
  });
}

void Importer::rememberPending(const std::string& task_id, const std::string& name) {
  util::SysTime created{};
  // Remembers the instance's creation time with its name; for an instance not found, the time
  // stays zero.
  if (auto in = mgr_.Get(name)) created = (*in)->SettingsSnapshot().CreatedAt;
  std::lock_guard lock(pendMu_);
  pendingInst_[task_id] = {name, created};
}

void Importer::forgetPending(const std::string& task_id) {
  std::lock_guard lock(pendMu_);
  pendingInst_.erase(task_id);
}

std::optional<pendingRef> Importer::pendingOf(const std::string& task_id) const {
  std::lock_guard lock(pendMu_);
  auto it = pendingInst_.find(task_id);
  if (it == pendingInst_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Importer::ImportModpackAsync(const Pack& pack_in, const std::string& cf_key,
                                                 const inst::CreateReq& req_in) {
  inst::CreateReq req = req_in;
  // Server archives take their own path, before the pack is copied or reclassified.
  if (pack_in.Format == "server") return importServerAsync(mgr_, pack_in, req);
  Pack pack = pack_in;
  req.Core = pack.Core;
  req.MC = pack.MC;
  req.Build = pack.Loader;
  // Reclassified on the copy with the current policy and trust, before the task starts.
  pack.Reclassify(policy_, trust());
  // A bad local source fails here, before validateCreate and before any task exists.
  if (const std::string local(util::TrimSpace(req.LocalSource)); !local.empty()) {
    std::error_code ec;
    if (!fs::is_directory(local, ec)) {
      return Errorf("本地来源文件夹不可用（待决文件会从这里按原样保留）: {}", local);
    }
  }
  auto dir = mgr_.validateCreate(req);
  if (!dir) return dir.error();
  const std::string shown = pack.Name.empty() ? req.Name : pack.Name;
  auto made = mgr_.Tasks().New(fmt::format("导入整合包 {}（{} {}）", shown, pack.Core, pack.MC),
                               PackSteps());
  std::shared_ptr<tasks::Task> task = made.task;
  // The pack stays out of the upload sweep until the task has ended.
  auto hold = std::make_shared<util::FileHold>(pack.ZipPath);
  return mgr_.RunImportTask(
      task, made.stop, req.Name, *dir,
      [this, task, pack, folder = *dir, cf_key, req](std::stop_token stop) {
        return runImport(stop, *task, pack, folder, cf_key, req);
      },
      [zip = pack.ZipPath, hold]() mutable {
        std::error_code ec;
        if (!zip.empty()) fs::remove(zip, ec);
        hold.reset();
      },
      "导入整合包");
}

Status Importer::runImport(std::stop_token stop, tasks::Task& task, const Pack& pack,
                           const std::string& dir, const std::string& cf_key,
                           const inst::CreateReq& req) {
  // Creation runs first; if it fails, nothing has been marked busy yet.
  if (Status st = mgr_.runCreate(stop, task, dir, req); !st) return st;
  // The server is listed from here on, but its files are still coming: it may neither
  // start nor be deleted until the import has ended (a failed import removes it).
  const bool marked = mgr_.tryMarkBusy(req.Name, "这台服务器还在导入整合包，等导入完成后再启动");
  // Clears the busy mark on every return below; name refers to req.Name, which outlives it.
  struct Unmark {
    inst::Manager& m;
    const std::string& name;
    bool on;
    ~Unmark() {
      if (on) m.unmarkBusy(name);
    }
  } unmark{mgr_, req.Name, marked};

  // 6. The pack's files.
  task.StartStep(6);
  importJob job;
  // The pack's own pending files come first; CurseForge and hash failures are added after them.
  for (const PendingFile& p : pack.Pending) job.add(p);
  std::vector<File> files = pack.Files;
  if (!pack.CFRefs.empty()) {
    task.Logf("通过 CurseForge API 解析 {} 个模组引用...", pack.CFRefs.size());
    CFApi api = cf_;
    // A resolution error is only logged; whatever was resolved is still used.
    CFResolved got = ResolveCF(stop, api, policy_, trust(), pack.CFRefs, cf_key);
    if (got.error) task.Logf("⚠ CurseForge 解析受限: {}", got.error->message());
    files.insert(files.end(), got.files.begin(), got.files.end());
    if (std::string placed = cfPlacement(got.files); !placed.empty()) task.Log(placed);
    for (PendingFile& p : got.pending) job.add(std::move(p));
    if (!got.unresolved.empty()) {
      std::string report = "以下文件无法自动下载，请从链接手动下载后放进写明的文件夹：\r\n\r\n";
      std::vector<tasks::WarnItem> items;
      for (const CFRef& ref : got.unresolved) {
        CFPending p = cfPendingOf(ref, cf_.site);
        report += fmt::format("{}\r\n  {}\r\n  {}\r\n\r\n", p.file.Path, p.file.Note, p.link);
        items.push_back({p.label, p.link});
        // Unresolved references join the pending files too, so they can also be handled from the
        // task panel.
        job.add(std::move(p.file));
      }
      (void)util::WriteFileAtomic(fs::path(dir) / "未解析模组清单.txt", report);
      task.Logf("⚠ {} 个文件无法自动下载（{}），已列入待决清单，可在任务面板逐个处理",
                got.unresolved.size(), cfWhySummary(got.unresolved));
      task.AddWarning("cf-unresolved", fmt::format("{} 个文件需手动补装", got.unresolved.size()),
                      "这些文件没法自动下载（作者不允许第三方工具下载，或者没有填 CurseForge API "
                      "Key）：可以点链接到 CurseForge "
                      "网站下载，放进名字前面写的那个文件夹，或在下面的「待决文件」"
                      "里逐个处理（清单也已保存到服务器文件夹里的「未解析模组清单.txt」）。",
                      std::move(items));
    }
  }
  std::vector<File> allowed;
  std::vector<std::string> refused;
  // Files with a refused path are never downloaded; they are only named in the log.
  for (File& f : files) {
    if (overrideAllowed(f.Path)) {
      allowed.push_back(std::move(f));
    } else {
      refused.push_back(f.Path);
    }
  }
  if (!refused.empty()) {
    task.Logf("整合包清单里的这些文件没有下载（由 Tarnhold 自己生成，或者名字写不成普通文件）：{}",
              util::Join(refused, "、"));
  }
  // Of files whose paths differ only in letter case, the first is kept and the others are dropped.
  auto [kept_files, dropped] = dedupeDownloads(std::move(allowed));
  if (!dropped.empty()) {
    task.Logf(
        "整合包清单里的这些文件和前面的落点只差大小写，在 Windows "
        "上是同一个文件，没有下载（留的是前面那个）：{}",
        shortNames(dropped, 8));
  }
  int64_t total = 0;
  // Negative (unknown) sizes count as 0 toward the total.
  for (const File& f : kept_files) total += std::max<int64_t>(f.Size, 0);
  auto progress = task.ProgressFn("下载整合包文件");
  std::atomic<int64_t> done{0};
  // One client is shared by every download of this import.
  std::shared_ptr<dl::Client> client = newClient();
  {
    Downloads downloads(options_.parallel);
    for (const File& f : kept_files) {
      // After a failure no new download starts; the ones running are allowed to finish.
      if (downloads.Failed()) break;
      // Captures by reference; those references stay valid because Wait runs before this block
      // ends.
      downloads.Start([&, f] {
        dl::Request r{.URLs = f.URLs,
                      .Dest = (fs::path(dir) / f.Path).string(),
                      .SHA1 = f.SHA1,
                      .Client = client,
                      .IdleLimit = options_.fetch_idle,
                      .PauseUnit = options_.fetch_pause};
        Status st = dl::Fetch(stop, nullptr, r);
        // A checksum mismatch anywhere in the error chain is not fatal. Any other failure records
        // the first error, and the import returns it once all downloads end.
        if (!st &&
            !dl::AnyFailure(st.error(), [](const Error& e) { return e.Is(dl::ErrChecksum); })) {
          downloads.Fail(Error::Wrap(fmt::format("下载 {} 失败: {}", f.Path, st.error().message()),
                                     st.error()));
          return;
        }
        // On a hash mismatch the partial file is removed and the file becomes pending with reason
        // "hash".
        if (!st) {
          std::error_code ec;
          fs::remove(r.Dest + ".part", ec);
          PendingFile p;
          p.Path = f.Path, p.SHA1 = f.SHA1, p.Size = f.Size, p.Reason = "hash";
          job.add(std::move(p));
        }
        // Failed-hash files count as done too, so progress still reaches the total.
        const int64_t now = done += std::max<int64_t>(f.Size, 0);
        if (progress) progress(now, total);
      });
    }
    downloads.Wait();
    if (auto err = downloads.Failed()) return *err;
  }
  task.Logf("整合包文件下载完成（{} 个）", kept_files.size());

  // 7. Overrides.
  task.StartStep(7);
  // Overrides come after the downloads; a file written here truncates and replaces a downloaded
  // file at the same path.
  overrideSink sink{.dir = dir};
  if (Status st = ExtractOverrides(
          pack, [&sink](const std::string& p, EntryReader& r) { return sink.write(p, r); });
      !st) {
    return Error::Wrap(fmt::format("应用整合包覆盖文件失败: {}", st.error().message()), st.error());
  }
  if (!sink.skipped.empty()) {
    task.Logf(
        "整合包覆盖文件夹里的这些文件没有采用（由 Tarnhold 自己生成，或者名字写不成普通文件）：{}",
        shortNames(sink.skipped, 8));
  }
  if (!sink.clashes.empty()) {
    task.Logf(
        "整合包覆盖文件夹里的这些文件和前面的文件只差大小写，在 Windows "
        "上是同一个文件，用的是后面这个：{}",
        shortNames(sink.clashes, 8));
  }
  // Checked only after the overrides, since they can bring their own server.properties.
  if (auto [level, safe] = inst::CheckLevelName(dir); !safe) {
    return Errorf(
        "整合包覆盖文件里的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面：{}",
        level);
  }

  // Files that were there after all.
  std::vector<PendingFile> pending;
  std::vector<keptFile> kept;
  for (PendingFile& p : job.take()) {
    // Pending files with reason "cf" skip the path filter; others with a refused path are dropped
    // without a report.
    if (p.Reason != "cf" && !overrideAllowed(p.Path)) continue;
    std::error_code ec;
    // A file already present, brought by the overrides, is kept as-is and not checked against any
    // hash.
    if (fs::exists(fs::path(dir) / p.Path, ec)) {
      kept.push_back({p.Path, "整合包覆盖文件夹"});
      continue;
    }
    // Next the local source folder is tried; a failed copy is logged and the file stays pending.
    if (std::string local = findLocalFile(req.LocalSource, p.Path); !local.empty()) {
      if (Status st = copyLocalFile(local, (fs::path(dir) / p.Path).string()); st) {
        kept.push_back({p.Path, "本地来源文件夹"});
        continue;
      } else {
        task.Logf("⚠ 本地继承 {} 失败: {}", p.Path, st.error().message());
      }
    }
    pending.push_back(std::move(p));
  }
  int current_java = 0;
  // The settings and run script are rewritten after the overrides are in place. If the instance is
  // not found, current_java stays 0 and no Java warning is given.
  if (auto in = mgr_.Get(req.Name)) {
    inst::Settings s = (*in)->SettingsSnapshot();
    current_java = static_cast<int>(s.JavaMajor);
    if (Status st = inst::saveSettings(s, dir); !st) return st;
    if (Status st = inst::writeRunBat(s, dir); !st) return st;
    mgr_.restoreLog4jXML(stop, task, s, dir);
  }

  // Closing words.
  if (!kept.empty()) {
    std::vector<tasks::WarnItem> items;
    for (const keptFile& k : kept)
      items.push_back({fmt::format("{}（来自{}，未校验）", k.path, k.source), ""});
    task.AddWarning("import-kept", fmt::format("按原样保留 {} 个文件", kept.size()),
                    "这些文件没有从网上下载，用的是整合包覆盖文件夹或本地来源文件夹里已有的那份，内"
                    "容没有校验（魔改的模组因此能原样保留）。还有没法自动下载的文件在待决清单里。",
                    std::move(items));
    task.Logf("✔ 按原样保留 {} 个文件（整合包覆盖文件夹 / 本地来源文件夹）", kept.size());
  }
  if (!pending.empty()) {
    std::vector<tasks::PendingItem> items = pendingItems(pending);
    task.SetPending(items);
    // Remembered only when something is pending, so the task's pending items can be matched to
    // this instance later.
    rememberPending(task.ID(), req.Name);
    task.AddWarning("import-pending", fmt::format("{} 个文件待处理", items.size()),
                    "这些文件没法自动下载。逐个处理导入才算补完整：保留本地已有的文件、跳过（记录进"
                    "结果摘要），或（地址在自定义站点的）确认站点后下载。",
                    {});
    writePendingReport(dir, items);
  }
  auto [need, who] = javaRequiredBy(dir, current_java);
  // Warns only when the current major is known (above 0) and a mod asks for more.
  if (need > current_java && current_java > 0) {
    std::vector<tasks::WarnItem> items;
    for (const std::string& w : who) items.push_back({w, ""});
    task.AddWarning("java-req",
                    fmt::format("有模组要求 Java {}，这台服务器现在是 Java {}", need, current_java),
                    "这只是提醒，不影响导入结果。装着这样的模组启动可能失败或部分功能不工作；要换的"
                    "话到「内存 / 启动」里选（Tarnhold 可以自动下载便携版），也可以先保持现状。",
                    std::move(items));
  }
  task.Logf("整合包导入完成 ✔（{} 个文件待处理{}；如需正版验证等设置请到「常用设置」调整）",
            pending.size(), kept.empty() ? "" : fmt::format("，按原样保留 {} 个", kept.size()));
  return Ok();
}

}  // namespace th::modpack
