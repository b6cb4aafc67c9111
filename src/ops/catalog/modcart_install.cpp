// modcart.install: the confirmation card (preview) and the run that checks the cart is
// still the one its caller saw and starts the install task.
//
// The preview and the run each work out the plan on the request's thread; the task
// (modcart_task.cpp) works it out once more and compares the confirmed fingerprint.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/endpoints.h"
#include "dl/fetch.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "modcart/views.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/modcart_ops.h"
#include "ops/error.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// The limit for the preview's network work, derived from the caller's stop signal.
constexpr std::chrono::seconds kPreviewLimit{90};

// Keys of the card's Pre facts. installRun looks up the confirmed facts under these same keys, so
// renaming one here breaks the comparison.
constexpr char kFactCart[] = "待装清单";
constexpr char kFactLocal[] = "本地文件";
constexpr char kFactFiles[] = "要装的文件";

// A file's declared size as the card counts it: the download never takes more than its
// ceiling whatever Modrinth claims, and a claim below zero is nothing. Bounded so, the
// sizes of any list of files add up without overflow.
int64_t countedSize(int64_t declared) { return std::clamp<int64_t>(declared, 0, dl::kMaxDownload); }

// Whether `listed` names exactly the set `have`: as many entries, each one in it and
// none twice.
bool sameSet(const std::set<std::string>& have, size_t count,
             const std::vector<std::string>& listed) {
  // count is compared with listed.size() first. Then each listed entry must be in have and must
  // not repeat, so have {a,b} with listed [a,a] fails.
  if (count != listed.size()) return false;
  std::set<std::string> seen;
  for (const auto& x : listed) {
    if (!have.count(x) || !seen.insert(x).second) return false;
  }
  return true;
}

// Whether the items' project ids are exactly `ids` (compared as they are).
bool sameProjects(const std::vector<modcart::Item>& items, const std::vector<std::string>& ids) {
  std::set<std::string> have;
  for (const auto& it : items) have.insert(it.ProjectID);
  return sameSet(have, items.size(), ids);
}

// Whether the jars' SHA-1 values are exactly `hashes`, in any letter case.
bool sameLocals(const std::vector<modcart::LocalFile>& jars,
                const std::vector<std::string>& hashes) {
  // Only the given hashes are lowercased; the stored SHA1 values are compared as they are.
  std::set<std::string> have;
  for (const auto& j : jars) have.insert(j.SHA1);
  std::vector<std::string> lower;
  for (const auto& h : hashes) lower.push_back(util::ToLowerASCII(h));
  return sameSet(have, jars.size(), lower);
}

// The reasons a cart has nothing to download or copy.
std::string nothingReasons(const modcart::Plan& plan, bool hasJars) {
  // Each present cause adds one reason, and the reasons are joined with a full-width semicolon;
  // local jars always add the reason that only the user can remove them.
  std::vector<std::string> r;
  if (!plan.Unresolved.empty())
    r.push_back("找不到能装的版本：" + modcart::unresolvedText(plan.Unresolved));
  if (!plan.LocalHits.empty()) {
    r.push_back("服务器里已经有了：" + util::Join(plan.LocalHits, "、") +
                "（可以用 modcart_remove 从清单里拿掉）");
  }
  if (hasJars) {
    r.push_back(
        "清单里的本地文件是用户自己添加的，要由用户在界面上移除（或者让用户自己点「全部安装」：已"
        "经有的会自动跳过并从清单里拿掉）");
  }
  return util::Join(r, "；");
}

// Strips every trailing "。" so that joining warnings with "。" in cardOf never doubles the stop;
// "a。。" becomes "a". kStop is several bytes in UTF-8, which is why sizes are compared in bytes.
std::string trimFinalStop(std::string text) {
  constexpr std::string_view kStop = "。";
  while (text.size() >= kStop.size() && text.ends_with(kStop))
    text.resize(text.size() - kStop.size());
  return text;
}

ops::Plan cardOf(const cartTarget& t, const modcart::Plan& plan,
                 const std::vector<modcart::Item>& items,
                 const std::vector<modcart::LocalFile>& locals,
                 const std::vector<modcart::File>& files,
                 const std::vector<modcart::LocalFile>& copy) {
  // The Pre facts are fingerprints of the cart, the local jars and the file list. installRun
  // compares the first two after confirmation and hands the third to the task.
  ops::Plan card;
  card.Pre = {{kFactCart, modcart::Fingerprint(items)},
              {kFactLocal, modcart::LocalFingerprint(locals)},
              {kFactFiles, modcart::filesPrint(files, plan.LocalHits, copy)}};
  std::vector<std::string> notes;
  for (const auto& jar : copy) {
    const modcart::LocalCheck* lc = localCheck(plan, jar.SHA1);
    std::string after = t.sub + "/" + jar.FileName + "（本地文件，" + mib(jar.Size) + "）";
    // When the target folder holds a file with the same name but different content, the change
    // reads as "not overwritten" rather than showing a destination.
    if (lc != nullptr && lc->NameTaken)
      after = "不覆盖：" + t.sub + " 里已经有同名文件，内容不一样";
    if (lc != nullptr && !lc->Warn.empty()) notes.push_back(jar.FileName + "：" + lc->Warn);
    card.Changes.push_back({"放入本地文件 " + jar.FileName, "未安装", after});
  }
  int deps = 0;
  int64_t bytes = 0;
  for (const auto& f : files) {
    std::string after = t.sub + "/" + f.FileName;
    if (!f.License.empty()) after += "（许可证 " + f.License + "）";
    card.Changes.push_back({"安装 " + fileLabel(f), "未安装", after});
    if (f.FromDep) ++deps;
    // Sizes are clamped before adding, so the total cannot overflow however many files there are.
    bytes += countedSize(f.Size);
  }
  // The count is cart items plus local jars, and auto-added dependencies are mentioned separately.
  card.Summary =
      fmt::format("把待装清单里的 {} 项装进「{}」", items.size() + locals.size(), t.inst->Name);
  if (deps > 0) card.Summary += fmt::format("（另补 {} 个必装前置）", deps);
  if (!files.empty())
    card.Summary += fmt::format("，共下载 {} 个文件约 {}", files.size(), mib(bytes));
  if (!copy.empty())
    card.Summary += fmt::format("，放入 {} 个用户从电脑上添加的本地文件", copy.size());

  std::vector<std::string> warn;
  if (t.inst->Status() != "stopped") warn.push_back("服务器正在运行：装完要重启才生效");
  if (!plan.LocalHits.empty())
    warn.push_back("服务器里已经有、会跳过：" + util::Join(plan.LocalHits, "、"));
  if (!plan.Unresolved.empty())
    warn.push_back("找不到能装的版本，不装：" + modcart::unresolvedText(plan.Unresolved));
  if (!plan.Conflicts.empty()) warn.push_back("有冲突：" + util::Join(plan.Conflicts, "；"));
  if (!notes.empty()) warn.push_back("本地文件要留意：" + util::Join(notes, "；"));
  if (!plan.Manual.empty()) {
    warn.push_back("本地文件还需要这些前置，没法代为下载，要自己去找：" +
                   modcart::manualText(plan.Manual));
  }
  if (std::string note = trimFinalStop(plan.LocalNote); !note.empty()) warn.push_back(note);
  // All warnings are joined with "。"; an empty list leaves Warning empty.
  card.Warning = util::Join(warn, "。");
  return card;
}

// Calls the release function of an install mark unless it was handed on.
struct installMark {
  // A release left empty (moved out or set to nullptr) makes the destructor do nothing.
  std::function<void()> release;
  ~installMark() {
    if (release) release();
  }
};

}  // namespace

std::vector<modcart::File> toInstall(const modcart::Plan& plan, const modcartArgs& a) {
  // A missing withDeps counts as true. Only an explicit false drops files marked FromDep and keeps
  // the cart's own files.
  const bool deps = !a.withDeps.has_value() || *a.withDeps;
  std::vector<modcart::File> out;
  for (const auto& f : plan.Files) {
    if (deps || !f.FromDep) out.push_back(f);
  }
  return out;
}

std::vector<modcart::LocalFile> toCopy(const modcart::Plan& plan,
                                       const std::vector<modcart::LocalFile>& locals) {
  std::vector<modcart::LocalFile> out;
  for (const auto& jar : locals) {
    const modcart::LocalCheck* lc = localCheck(plan, jar.SHA1);
    // A jar with no check entry is copied. A jar is left out only when its check names a reason in
    // Skip.
    if (lc == nullptr || lc->Skip.empty()) out.push_back(jar);
  }
  return out;
}

// Linear search by exact SHA1. The returned pointer points into plan.Local and is valid only while
// plan lives; a missing hash yields nullptr.
const modcart::LocalCheck* localCheck(const modcart::Plan& plan, const std::string& sha1) {
  for (const auto& lc : plan.Local) {
    if (lc.SHA1 == sha1) return &lc;
  }
  return nullptr;
}

std::string fileLabel(const modcart::File& f) {
  std::string out = f.Title + " " + f.VersionNumber;
  if (!f.VersionType.empty()) out += "（" + f.VersionType + " 版）";
  if (f.FromDep) out += "（前置，" + f.DependencyOf + " 需要）";
  return out;
}

std::string mib(int64_t bytes) {
  // Divides by 1048576 and keeps one decimal: 1572864 bytes gives "1.5 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

PreviewFunc installPreview(std::shared_ptr<cat> self) {
  return [self](const Context& ctx, const Caller&, const Args& args) -> PlanResult {
    auto a = bind<modcartArgs>(args);
    if (!a) return a.error();
    auto t = findTarget(*self, *a);
    if (!t) return t.error();
    modcart::Service& svc = *self->ModCart;
    const auto items = installItems(svc, *a);
    const auto locals = installLocals(svc, *a);
    // An empty cart is rejected before any scan or network work.
    if (items.empty() && locals.empty()) return ops::Errorf(400, "待装清单是空的");
    const modcart::Ctx limit(ctx.stop, kPreviewLimit);
    // The existing files in the server's add-on folder are scanned so that jars already there
    // become LocalHits instead of downloads.
    const modcart::Local scan = svc.ScanLocal(limit, (fs::path(t->inst->Dir) / t->sub).string());
    auto plan = svc.ClosureWith(limit, items, locals, scan, t->loaders, t->mc);
    if (!plan) return cartErr(plan.error());
    const auto files = toInstall(*plan, *a);
    const auto copy = toCopy(*plan, locals);
    // When nothing is left to download or copy, the 400 lists the reasons instead of showing an
    // empty card.
    if (files.empty() && copy.empty()) {
      return ops::Errorf(400, "没有要下载的文件。{}", nothingReasons(*plan, !locals.empty()));
    }
    return std::optional<ops::Plan>(cardOf(*t, *plan, items, locals, files, copy));
  };
}

RunFunc installRun(std::shared_ptr<cat> self) {
  return [self](const Context& ctx, const Caller&, const Args& args) -> Output {
    auto a = bind<modcartArgs>(args);
    if (!a) return a.error();
    auto t = findTarget(*self, *a);
    if (!t) return t.error();
    const std::string name = t->inst->Name;
    // The install mark for this server is taken before any other check. mark releases it on every
    // early return below, so a rejected request does not leave it held.
    auto begun = self->ModCart->BeginInstall(name);
    if (!begun) return cartErr(begun.error());
    installMark mark{*begun};

    modcart::Service& svc = *self->ModCart;
    installJob job{.svc = self->ModCart, .target = *t, .args = *a};
    job.items = installItems(svc, *a);
    job.locals = installLocals(svc, *a);
    if (job.items.empty() && job.locals.empty()) return ops::Errorf(400, "待装清单是空的");
    // expect is an optional list of project ids; when given, the cart must hold exactly that set
    // or the run stops with 409.
    if (a->expect && !sameProjects(job.items, *a->expect)) {
      return ops::Errorf(409,
                         "待装清单和你刚才看到的不一样了（AI 助手或者别的窗口可能改过）。先看一眼现"
                         "在的清单，再点安装");
    }
    // Confirmed Pre facts exist only when the run follows a confirmation card. The cart and local
    // fingerprints must still equal the card's, and the card's file list goes to the task for its
    // own check.
    if (auto pre = ConfirmedPre(ctx)) {
      auto fact = [&](const char* key) {
        auto it = pre->find(key);
        return it == pre->end() ? std::string() : it->second;
      };
      if (fact(kFactCart) != modcart::Fingerprint(job.items) ||
          fact(kFactLocal) != modcart::LocalFingerprint(job.locals)) {
        return ops::Errorf(409, "确认的时候待装清单又变了，这次没有装。请让 AI 重新提一次");
      }
      job.expectedPrint = fact(kFactFiles);
    } else if ((!job.locals.empty() || a->expectLocal) &&
               (!a->expectLocal || !sameLocals(job.locals, *a->expectLocal))) {
      return ops::Errorf(
          409,
          "清单里的本地文件和你刚才看到的不一样了（可能是上次没装完留下的，或者别的窗"
          "口加的）。先看一眼现在的清单，再点安装");
    }
    // An empty ModrinthWeb falls back to the default endpoint.
    job.web = self->ModrinthWeb.empty() ? app::Endpoints{}.modrinth_web : self->ModrinthWeb;

    // The four step names are the stages the task reports its progress under.
    tasks::NewTask nt = self->Mgr->Tasks().New(
        fmt::format("给「{}」安装待装清单里的 {} 项", name, job.items.size() + job.locals.size()),
        {"挑版本、补前置", "下载文件", "放入本地文件", "核对本地依赖"});
    nt.task->SetKind("mods");
    // The mark is handed on only once the thread runs: without one it is released here.
    Output out =
        taskStarted(*nt.task,
                    util::StartThread([task = nt.task, stop = nt.stop, job = std::move(job),
                                       release = mark.release]() mutable {
                      // The copied release now lives in the thread's own mark, so the install mark
                      // is dropped when the thread ends, whether installCart returns or throws.
                      installMark held{std::move(release)};
                      try {
                        installCart(stop, *task, job);
                      } catch (const std::exception& e) {
                        // An exception inside the thread fails the task instead of escaping the
                        // thread.
                        task->Fail(Error(std::string("安装中断：") + e.what()));
                      }
                    }),
                    "安装");
    // Only after the task starts is the outer copy cleared. If the start fails, the outer mark
    // releases the install mark when this lambda returns.
    if (out.ok()) mark.release = nullptr;
    return out;
  };
}

}  // namespace th::ops::catalog
