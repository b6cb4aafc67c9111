// The cart install task: pick versions and dependencies, download, place the staged jars
// without overwriting anything, check what the folder still lacks, and take what was
// installed out of the carts. Runs on a thread of its own; the files in the server folder
// are only ever added.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "inst/instance.h"
#include "mcsrc/ids.h"
#include "modcart/checks.h"
#include "modcart/modcart.h"
#include "modcart/views.h"
#include "ops/catalog/modcart_ops.h"
#include "tasks/task.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// Bounds the whole planning phase: the folder scan and the version and dependency resolution in
// pick share one Ctx built from the stop token and this duration. Downloads build their own Ctx
// from the stop token alone, so this limit does not apply to them.
constexpr std::chrono::seconds kTaskPlanLimit{180};

// Joins the cart item titles with the Chinese enumeration comma for a single log line. An empty
// list gives an empty string, but pick only logs when there are items.
std::string itemTitles(const std::vector<modcart::Item>& items) {
  std::vector<std::string> t;
  for (const auto& it : items) t.push_back(it.Title);
  return util::Join(t, "、");
}

std::string localNames(const std::vector<modcart::LocalFile>& jars) {
  std::vector<std::string> t;
  for (const auto& j : jars) t.push_back(j.FileName);
  return util::Join(t, "、");
}

// Builds the readable text for a dependency from its ID, its range and the mod that requires it.
// An empty range or "*" is left out, so ID a, range ">=2" and RequiredBy b gives "a >=2（b 需要）",
// while range "*" gives "a（b 需要）".
std::string depText(const modcart::MissingMod& m) {
  std::string out = m.ID;
  if (!m.Range.empty() && m.Range != "*") out += " " + m.Range;
  return out + "（" + m.RequiredBy + " 需要）";
}

// Wraps plain strings as warning items that carry only a name and no link.
std::vector<tasks::WarnItem> named(const std::vector<std::string>& names) {
  std::vector<tasks::WarnItem> out;
  for (const auto& n : names) out.push_back({.name = n});
  return out;
}

// The body in steps; `run` returns false when the task has failed.
class cartInstall {
 public:
  // dest_ is the add-on folder inside the instance directory. The constructor dereferences
  // job.target.inst, so the job must name an instance; the draft cart cannot be installed this
  // way.
  cartInstall(std::stop_token stop, tasks::Task& task, const installJob& job)
      : stop_(std::move(stop)),
        task_(task),
        job_(job),
        dest_((fs::path(job.target.inst->Dir) / job.target.sub).string()) {}

  // pick and download each end the task themselves when they return false. place still runs after
  // partial download failures, and check runs last because it reads the folder after both
  // downloads and copies.
  void run() {
    // This server's install mark is held: no other install writes there now.
    if (int n = job_.svc->SweepLeftovers(dest_); n > 0) {
      // Leftovers are cleared before scanning, so the plan never counts half-written files from an
      // earlier run as already present.
      task_.Logf("清掉了 {} 里上次没装完留下的 {} 个临时文件", job_.target.sub, n);
    }
    if (!pick()) return;
    if (!download()) return;
    place();
    check();
  }

 private:
  bool pick();
  bool download();
  void place();
  void check();
  void warnPlan();
  void dropLocal(const modcart::LocalFile& jar);

  std::stop_token stop_;
  tasks::Task& task_;
  // Held by reference: the job must outlive this object. installCart keeps it alive only for the
  // duration of run().
  const installJob& job_;
  const std::string dest_;

  modcart::Plan plan_;
  std::vector<modcart::File> files_;
  std::vector<modcart::LocalFile> copy_;
  // Project IDs to take out of the carts at the end. download adds to it and place can remove from
  // it again.
  std::set<std::string> done_;
  int downloadFailures_ = 0;
  int copied_ = 0;
  // Counts staged jars that failed plus those held back by a different file with the same name.
  // Identical jars that were skipped are not counted here.
  int notPlaced_ = 0;  // failed or not overwritten
};

// Turns the plan's unresolved projects, conflicts, manual dependencies and local verdicts into
// task warnings. A Covers verdict, where a cart project is the same as a staged jar, is only
// logged.
void cartInstall::warnPlan() {
  if (!plan_.Unresolved.empty()) {
    std::vector<tasks::WarnItem> items;
    for (const auto& u : plan_.Unresolved) {
      tasks::WarnItem w{.name = u.Title + "：" + u.Reason};
      // The id comes from a dependency record: one path segment, whatever it holds.
      if (!u.ProjectID.empty()) w.url = job_.web + "/project/" + mcsrc::EscapeSegment(u.ProjectID);
      items.push_back(std::move(w));
    }
    task_.AddWarning("unresolved", fmt::format("{} 项找不到能装的版本", plan_.Unresolved.size()),
                     "没有给这台服务器的核心和版本发布的文件，这次没有装。可以换别的模组，或者到 "
                     "Modrinth 上看看有没有别的版本。",
                     std::move(items));
  }
  if (!plan_.Conflicts.empty()) {
    task_.AddWarning("conflicts", "有冲突的组合",
                     "能装的照样装上了；服务器起不来时先拿掉其中一个。", named(plan_.Conflicts));
  }
  if (!plan_.Manual.empty()) {
    std::vector<std::string> names;
    for (const auto& m : plan_.Manual) names.push_back(m.ID + "（" + m.RequiredBy + " 需要）");
    task_.AddWarning("manual-deps", fmt::format("有 {} 个前置要自己去找", plan_.Manual.size()),
                     "这些前置是你添加的本地文件自己写明要的，我们只知道它的名字（模组 ID），没法替"
                     "你下载。找到对应的 jar 以后，用「从电脑添加…」放进清单再装一次。",
                     named(names));
  }
  std::vector<std::string> warned;
  for (const auto& lc : plan_.Local) {
    if (!lc.Warn.empty()) warned.push_back(lc.FileName + "：" + lc.Warn);
    if (!lc.Covers.empty()) {
      task_.Logf("清单里的 {} 和本地文件 {} 是同一个，只装本地这一份", lc.Covers, lc.FileName);
    }
  }
  if (!warned.empty()) {
    task_.AddWarning("local-warn", fmt::format("{} 个本地文件可能不适合这台服务器", warned.size()),
                     "照样放进去了。服务器起不来、或者它没生效时，先把它从服务器的文件夹里拿掉。",
                     named(warned));
  }
}

// Step 0: scans the folder, resolves the cart into a plan, then derives the files to download
// (files_) and the jars to copy (copy_).
bool cartInstall::pick() {
  task_.StartStep(0);
  const auto& items = job_.items;
  const auto& jars = job_.locals;
  if (!items.empty())
    task_.Logf("待装清单里有 {} 个 Modrinth 项目：{}", items.size(), itemTitles(items));
  if (!jars.empty())
    task_.Logf("待装清单里有 {} 个从电脑上添加的本地文件：{}", jars.size(), localNames(jars));
  const modcart::Ctx limit(stop_, kTaskPlanLimit);
  const modcart::Local scan = job_.svc->ScanLocal(limit, dest_);
  // The scan is passed in so that files already in the folder come back as LocalHits instead of
  // being downloaded again.
  auto plan = job_.svc->ClosureWith(limit, items, jars, scan, job_.target.loaders, job_.target.mc);
  if (!plan) {
    task_.Fail(plan.error());
    return false;
  }
  plan_ = std::move(*plan);
  if (!plan_.LocalNote.empty()) task_.Log(plan_.LocalNote);
  warnPlan();
  for (const auto& hit : plan_.LocalHits) task_.Logf("服务器里已经有 {}，跳过", hit);

  files_ = toInstall(plan_, job_.args);
  copy_ = toCopy(plan_, jars);
  // This check only runs for a confirmed run. It compares the fingerprint of files_, the LocalHits
  // and copy_ with the one shown on the confirmation card. If they differ, the task fails before
  // any byte is downloaded.
  if (!job_.expectedPrint.empty() &&
      modcart::filesPrint(files_, plan_.LocalHits, copy_) != job_.expectedPrint) {
    task_.Fail(Error(
        "要装的文件和确认时卡片上列的不一样了（Modrinth 上可能刚发了新版本）。一个文件都没有下载，"
        "请让 AI 重新提一次"));
    return false;
  }
  // With nothing to download, the task fails only when there is also nothing to copy and something
  // was unresolved. If every project is already present, or only jars remain, it goes on.
  if (files_.empty()) {
    if (copy_.empty() && !plan_.Unresolved.empty()) {
      task_.Fail(Error("没有能装的文件：" + modcart::unresolvedText(plan_.Unresolved)));
      return false;
    }
    if (!items.empty()) task_.Log("清单里的 Modrinth 项目都已经在服务器里了，不用下载");
  }
  return true;
}

// Step 1: downloads files_ one by one. A failure is noted and the loop continues.
bool cartInstall::download() {
  task_.StartStep(1);
  std::set<std::string> planned;
  // Cart projects that the plan neither downloads nor marks unresolved are treated as already
  // done. For example, with cart items A and B, plan.Files holding only A and no unresolved
  // entries, B goes into done_ straight away.
  for (const auto& f : plan_.Files) planned.insert(f.ProjectID);
  for (const auto& u : plan_.Unresolved) planned.insert(u.ProjectID);
  for (const auto& it : job_.items) {
    if (!planned.count(it.ProjectID)) done_.insert(it.ProjectID);
  }
  std::vector<std::string> failed;
  std::optional<Error> first;
  const size_t n = files_.size();
  for (size_t k = 0; k < n; ++k) {
    const modcart::File& f = files_[k];
    task_.Logf("[{}/{}] {}：{}（{}）", k + 1, n, fileLabel(f), f.FileName, mib(f.Size));
    auto placed =
        job_.svc->Download(modcart::Ctx(stop_), dest_, task_.ProgressFn("下载 " + f.FileName), f);
    if (!placed) {
      task_.Logf("  失败：{}", placed.error().message());
      failed.push_back(f.FileName + "：" + placed.error().message());
      if (!first) first = placed.error();
      continue;
    }
    // A same-named file that already existed is still treated as installed for cart removal.
    if (placed->existed) task_.Log("  已经有同名文件，跳过");
    // Dependency files are not cart items, so only files asked for directly mark their project as
    // done.
    if (!f.FromDep) done_.insert(f.ProjectID);
  }
  downloadFailures_ = static_cast<int>(failed.size());
  // Failure of every file fails the task with the first error. For example, 3 failures out of 3
  // fail the task, while 2 out of 3 only add a warning. When there are no files at all (n is 0),
  // the task never fails here.
  if (n > 0 && failed.size() == n) {
    task_.Fail(*first);
    return false;
  }
  if (!failed.empty()) {
    task_.AddWarning(
        "download-failed", fmt::format("{} 个文件没下载成功", failed.size()),
        "待装清单先不动：检查网络或代理后再装一次，已经装上的会自动跳过，只补没装上的。",
        named(failed));
  }
  return true;
}

// Failing to remove a jar from the cart is only logged. The jar has already been handled in the
// folder.
void cartInstall::dropLocal(const modcart::LocalFile& jar) {
  if (Status s = job_.svc->DropLocal(jar); !s) {
    task_.Logf("  从待装清单里拿掉 {} 失败：{}", jar.FileName, s.error().message());
  }
}

// Step 2: copies the staged jars into the folder and never overwrites an existing file. A stop
// request ends the loop and leaves the remaining jars in the cart.
void cartInstall::place() {
  task_.StartStep(2);
  const std::string& sub = job_.target.sub;
  std::vector<std::string> failed, kept;
  const size_t total = job_.locals.size();
  for (size_t m = 0; m < total && !stop_.stop_requested(); ++m) {
    const modcart::LocalFile& jar = job_.locals[m];
    const modcart::LocalCheck* lc = localCheck(plan_, jar.SHA1);
    // A Skip verdict means the plan found an identical file already in the folder under the name
    // held in Skip. The jar is dropped from the cart without being copied.
    if (lc != nullptr && !lc->Skip.empty()) {
      task_.Logf("[本地 {}/{}] {}：服务器里已经有一模一样的文件（{}），跳过", m + 1, total,
                 jar.FileName, lc->Skip);
      dropLocal(jar);
      continue;
    }
    task_.Logf("[本地 {}/{}] {}（{}）", m + 1, total, jar.FileName, mib(jar.Size));
    // If a jar was recognized as a Modrinth project, failing to place it removes that project from
    // done_. This keeps the matching cart entry as well.
    auto forget = [&] {
      if (lc != nullptr && lc->Recognized) done_.erase(lc->ProjectID);
    };
    // This is only a placeholder; both branches below overwrite it.
    Result<std::string> outcome = Error("");
    if (Status s = checkLocalDest(jar.FileName); !s) {
      outcome = s.error();
    } else {
      // The result string is "differs" or "same", or any other value meaning the jar was copied.
      outcome = job_.svc->InstallLocal(dest_, jar);
    }
    if (!outcome) {
      task_.Logf("  没装上：{}", outcome.error().message());
      failed.push_back(jar.FileName + "：" + outcome.error().message());
      forget();
    } else if (*outcome == "differs") {
      task_.Logf("  {} 里已经有同名文件，内容和这一份不一样，没有覆盖", sub);
      kept.push_back(jar.FileName);
      forget();
    } else if (*outcome == "same") {
      task_.Logf("  {} 里已经有一模一样的文件，跳过", sub);
      dropLocal(jar);
    } else {
      task_.Logf("  已放进 {}", sub);
      dropLocal(jar);
      ++copied_;
    }
  }
  notPlaced_ = static_cast<int>(failed.size() + kept.size());
  if (!kept.empty()) {
    task_.AddWarning(
        "local-not-overwritten",
        fmt::format("{} 个本地文件没有放进去：服务器里有同名文件", kept.size()),
        "同名文件的内容和你添加的不一样，没有覆盖，免得把正在用的换掉。想换成你添加的这一份：先在"
        "服务器的 " +
            sub + " 文件夹里删掉旧的，再装一次。这几个文件还留在待装清单里。",
        named(kept));
  }
  if (!failed.empty()) {
    task_.AddWarning("local-failed", fmt::format("{} 个本地文件没装上", failed.size()),
                     "这几个文件还留在待装清单里，看看原因，处理好以后再装一次。", named(failed));
  }
}

// Step 3: reads the dependency declarations of the mods now in the folder. It then clears the
// carts and decides whether the task finishes or fails.
void cartInstall::check() {
  task_.StartStep(3);
  auto checked = modcart::CheckLocal(dest_);
  if (!checked) {
    task_.Logf("核对本地依赖失败：{}", checked.error().message());
  } else {
    task_.Logf("读了 {} 个模组的依赖声明", checked->checked);
    std::vector<std::string> missing, stale;
    for (const auto& m : checked->missing) {
      // A missing dependency already reported as a manual one is not listed a second time. It
      // matches when the ID is equal ignoring ASCII case and the file is the same.
      bool manual = std::any_of(plan_.Manual.begin(), plan_.Manual.end(), [&](const auto& d) {
        return util::EqualFoldASCII(d.ID, m.ID) && d.File == m.File;
      });
      if (!manual) missing.push_back(depText(m));
    }
    for (const auto& m : checked->stale) stale.push_back(depText(m) + "，现在是 " + m.Have);
    if (!missing.empty()) {
      task_.AddWarning("still-missing-deps", fmt::format("还缺 {} 个前置", missing.size()),
                       "这些前置是模组自己声明的，Modrinth 上没写，或者自动补装没成功；缺了它们服务"
                       "器可能起不来。",
                       named(missing));
    }
    if (!stale.empty()) {
      task_.AddWarning("stale-deps", fmt::format("{} 个前置的版本不对", stale.size()),
                       "服务器里有这个模组，但版本不在要求的范围里。", named(stale));
    }
  }
  // The carts are only cleared when every download succeeded, so a retry finds the same list.
  // Staged jars were already dropped one by one in place.
  if (downloadFailures_ == 0) {
    const std::vector<std::string> done(done_.begin(), done_.end());
    if (auto r = job_.svc->RemoveMany(job_.args.inst, done); !r) {
      task_.Logf("从待装清单里拿掉装好的项目失败：{}", r.error().message());
    }
    // With includeDraft, installed projects are also removed from the draft cart, which has the
    // empty name.
    if (job_.args.includeDraft) {
      if (auto r = job_.svc->RemoveMany("", done); !r)
        task_.Logf("从草稿清单里拿掉装好的项目失败：{}", r.error().message());
    }
  }
  const size_t jars = job_.locals.size();
  // The task fails only when there was nothing to download, there were jars, and none of them got
  // in. For example, with 2 jars, 1 failed and 1 held back gives notPlaced_ 2 == 2, so the task
  // fails. Jars skipped as identical do not count toward this.
  if (files_.empty() && jars > 0 && static_cast<size_t>(notPlaced_) == jars) {
    task_.Fail(Error(fmt::format(
        "{} 个本地文件一个都没放进服务器，原因见上面的提示。这几个文件还留在待装清单里", jars)));
    return;
  }
  if (job_.target.inst->Status() != "stopped") task_.Log("服务器正在运行：重启后新装的才生效");
  // Files skipped because a same-named file existed count as installed. For example, 5 files, 1
  // failure and 2 copied jars gives 4 files, logged as 6 with 2 local.
  const int ok = static_cast<int>(files_.size()) - downloadFailures_;
  if (copied_ == 0) {
    task_.Logf("装好了 {} 个文件", ok);
  } else {
    task_.Logf("装好了 {} 个文件（其中 {} 个是从电脑上添加的本地文件）", ok + copied_, copied_);
  }
  task_.Finish(job_.target.inst->Name);
}

}  // namespace

void installCart(std::stop_token stop, tasks::Task& task, const installJob& job) {
  cartInstall(std::move(stop), task, job).run();
}

}  // namespace th::ops::catalog
