// Deciding the pending files of a finished import: skip, take a local file, or trust a
// host and download with the checksum tested.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "app/config.h"
#include "dl/fetch.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "modpack/import_pack.h"
#include "platform/words.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/log.h"
#include "util/text.h"

namespace th::modpack {

namespace fs = std::filesystem;

namespace {

// The file a "local" decision names, or the problem.
std::pair<std::string, std::string> resolveLocalSource(const std::string& given,
                                                       const std::string& item_path) {
  // Returns the file and an empty problem, or an empty file and the problem. An existing
  // non-directory path is used as given; a folder is searched by the item's path through
  // findLocalFile.
  const std::string path(util::TrimSpace(given));
  if (path.empty()) return {"", "给出本地文件或文件夹的路径"};
  std::error_code ec;
  if (!fs::exists(path, ec))
    return {"", fmt::format("文件或文件夹不存在（给完整路径，如 {}/mods/xxx.jar）",
                            platform::SystemWords().folder_example)};
  if (fs::is_directory(path, ec)) {
    std::string found = findLocalFile(path, item_path);
    if (found.empty()) {
      return {"", "这个文件夹里没有对得上的文件（按相对路径或 mods / plugins 下的同名文件找）"};
    }
    return {found, ""};
  }
  return {path, ""};
}

}  // namespace

Result<std::shared_ptr<inst::Instance>> Importer::pendingInstance(
    const std::string& task_id) const {
  // The remembered creation time guards against a server deleted and recreated under the same
  // name: such a server is refused even though the lookup by name succeeds.
  auto ref = pendingOf(task_id);
  if (!ref) return Error("这个任务没有待决的文件");
  auto in = mgr_.Get(ref->name);
  if (!in) return Errorf("任务对应的服务器「{}」不在了（可能已被删除）", ref->name);
  if ((*in)->SettingsSnapshot().CreatedAt != ref->created) {
    return Errorf(
        "任务对应的服务器「{}」已经删掉了，现在这台同名的是后来新建的，待决文件不会放进去",
        ref->name);
  }
  return *in;
}

std::pair<bool, std::string> Importer::pendingTrustDownload(std::stop_token stop,
                                                            const inst::Instance& in,
                                                            const std::string& url, bool confirmed,
                                                            const tasks::PendingItem& item) {
  // Checks run in a fixed order and the first failure is the answer: only "host" items, only one
  // of the item's own addresses (compared after trimming both), only an https address whose host
  // is public, and only with a checksum to test.
  if (item.reason != "host") return {false, "这一项没有可确认下载的自定义站点"};
  const std::string chosen(util::TrimSpace(url));
  const bool listed =
      !chosen.empty() && std::any_of(item.urls.begin(), item.urls.end(), [&](const std::string& u) {
        return util::TrimSpace(u) == chosen;
      });
  if (!listed) return {false, "地址要选这一项列出的候选地址"};
  auto [host, allowed] = policy_.AllowedURL(chosen, nullptr);
  if (host.empty()) return {false, "地址不是 https，任何情况下都不下载"};
  if (!policy_.HostIsPublic(host))
    return {false, fmt::format("站点 {} 解析到内网或本机地址，不下载", host)};
  if (item.sha1.empty()) return {false, "这一项没有校验值，下载下来没法核对，不下载"};
  // A host already trusted needs no confirmation; an untrusted one needs `confirmed`.
  const bool trusted = trust()(host);
  if (!trusted && !confirmed) {
    return {false, fmt::format("站点 {} 没有确认过：读一遍风险说明并确认后才下载", host)};
  }
  // The file goes to the item's path inside the server folder, and the fetch is checked against
  // the item's SHA-1.
  dl::Request r{.URLs = {chosen},
                .Dest = (fs::path(in.Dir) / item.path).string(),
                .SHA1 = item.sha1,
                .Client = newClient(),
                .IdleLimit = options_.fetch_idle,
                .PauseUnit = options_.fetch_pause};
  if (Status st = dl::Fetch(stop, nullptr, r); !st) {
    std::error_code ec;
    // A failed download leaves no ".part" file behind.
    fs::remove(r.Dest + ".part", ec);
    return {false, fmt::format("下载失败: {}", st.error().message())};
  }
  // The host is remembered only after a successful download and only if it was not trusted before;
  // on_trust, when set, replaces saving to the settings.
  if (!trusted) {
    if (options_.on_trust) {
      options_.on_trust(host);
    } else if (Status saved = app::TrustHost(host, "modpack"); !saved) {
      // The file is in place; only the host is not remembered, so the user is asked again.
      util::Logf("记住已确认的站点 {} 失败: {}", host, saved.error().message());
    }
  }
  return {true, ""};
}

Result<std::pair<std::vector<ResolveOutcome>, std::vector<tasks::PendingItem>>>
Importer::ResolveImportPending(std::stop_token stop, const std::string& task_id,
                               const std::vector<PendingAction>& actions) {
  if (actions.empty()) return Error("没有要处理的项");
  // try_to_lock makes a second batch fail at once while one is still running, instead of waiting
  // behind a download.
  std::unique_lock busy(resolveMu_, std::try_to_lock);
  if (!busy.owns_lock()) return Error("上一批待处理的文件还在处理（可能在下载），等它完成再试");
  std::shared_ptr<tasks::Task> task = mgr_.Tasks().Get(task_id);
  if (!task) return Errorf("没有这个任务: {}", task_id);
  // The server is checked before any decision, so the whole batch is refused when it is gone or
  // replaced.
  auto in = pendingInstance(task_id);
  if (!in) return in.error();
  std::map<std::string, tasks::PendingItem> items;
  // Items are indexed by id from the task's current list.
  for (tasks::PendingItem& it : task->PendingItems()) items.emplace(it.id, std::move(it));

  std::vector<ResolveOutcome> outcomes;
  std::vector<std::string> done;
  for (const PendingAction& a : actions) {
    ResolveOutcome out{.id = a.id, .act = a.act};
    auto it = items.find(a.id);
    // An id not in the list, such as one decided by an earlier batch, gives an outcome that is not
    // ok, and the batch goes on.
    if (it == items.end()) {
      out.note = "没有这一项（可能刚处理过）";
      outcomes.push_back(std::move(out));
      continue;
    }
    const tasks::PendingItem& item = it->second;
    out.path = item.path;
    if (a.act == "skip") {
      out.ok = true;
      out.note = "已跳过，已记录进任务日志";
      task->Logf("待决文件 {}：用户选择跳过", item.path);
    } else if (a.act == "local") {
      auto [file, problem] = resolveLocalSource(a.path, item.path);
      if (!problem.empty()) {
        out.note = problem;
      } else {
        std::string dest = item.path;
        // A CurseForge placeholder path is not a real file name, so its folder is kept and the
        // local file's name used: "mods/（CurseForge 项目 1，文件 2）" with "/x/foo.jar" lands at
        // "mods/foo.jar". Other items are copied onto their own path.
        if (item.reason == "cf") {
          const size_t slash = dest.find_last_of('/');
          dest = (slash == std::string::npos ? std::string() : dest.substr(0, slash + 1)) +
                 fs::path(file).filename().string();
        }
        if (Status st = copyLocalFile(file, ((*in)->Dir + "/" + dest)); !st) {
          out.note = fmt::format("复制失败: {}", st.error().message());
        } else {
          out.ok = true;
          out.note = fmt::format("已用本地文件原样代替（{}）", file);
          task->Logf("待决文件 {}：按本地文件原样保留（{}）", item.path, file);
        }
      }
    } else if (a.act == "trust") {
      std::tie(out.ok, out.note) = pendingTrustDownload(stop, **in, a.url, a.ack, item);
      if (out.ok) task->Logf("待决文件 {}：确认站点后下载完成（校验通过）", item.path);
    } else {
      out.note = "不认识的处理方式（可用：skip、local、trust）";
    }
    // Only successful outcomes are marked resolved; failed ones stay pending for a later batch.
    if (out.ok) done.push_back(a.id);
    outcomes.push_back(std::move(out));
  }
  // When anything was resolved, the report is rewritten from what is left, and once nothing is
  // left the task leaves the pending table, so later batches for it are refused.
  if (!done.empty()) {
    task->ResolvePending(done);
    std::vector<tasks::PendingItem> left = task->PendingItems();
    writePendingReport((*in)->Dir, left);
    if (left.empty()) {
      forgetPending(task_id);
      task->Log("待决清单已全部处理完");
    }
  }
  // Outcomes come back in action order, with the pending list read again from the task.
  return std::make_pair(std::move(outcomes), task->PendingItems());
}

}  // namespace th::modpack
