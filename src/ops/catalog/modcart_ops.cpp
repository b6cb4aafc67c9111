// modcartOps: the ten mod-cart operations. Every caller reaches the carts of the servers
// and of the server still being created (the draft, inst "") only through them.
//
// The runs hold no lock of their own: the carts are guarded by the mod-cart service.
// Network work runs under a time limit derived from the caller's context.
#include "ops/catalog/modcart_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "inst/instance.h"
#include "modcart/checks.h"
#include "modcart/modcart.h"
#include "modcart/views.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/level.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// Limits for network work: 30 seconds for search and add, 90 for dependency resolution, which may
// take several requests.
constexpr std::chrono::seconds kCartNetLimit{30};
constexpr std::chrono::seconds kCartDepsLimit{90};
// Counted in runes, not bytes, by util::RuneCount in localAddRun.
constexpr size_t kMaxInstRunes = 100;

// The descriptions of the group's properties.
ops::Properties cartProps(std::initializer_list<std::string> names) {
  // The table is built once, on first call, with the category lists read at that moment. Every
  // requested name must be a key of it, because at() throws for any other.
  static const ops::Properties all = [] {
    const std::string catDesc = "只看这个类别（可选）。模组能用：" +
                                util::Join(modcart::Categories("mod"), "、") + "；插件能用：" +
                                util::Join(modcart::Categories("plugin"), "、");
    return ops::Properties{
        {"inst", cartInstSchema()},
        {"core", cartCoreSchema()},
        {"mc", cartMCSchema()},
        {"q", String("搜索词（英文名效果更好）；留空 = 最热门的").Len(0, 100)},
        {"category", String(catDesc).OneOf(modcart::AllCategories())},
        {"offset", Integer("从第几条开始（可选，默认 0）：0、20、40、60、80，每次返回 20 条以内")
                       .Range(0, 80)},
        {"projectIds",
         Array("要加入的 Modrinth 项目 ID 或 slug", projectIDSchema()).MaxLen(modcart::kMaxAddIDs)},
        {"projectId", projectIDSchema()},
        {"file", String("上传后存下的临时文件")},
        {"fileName", String("文件名")},
        {"sha1",
         String("要移除的文件的 SHA-1（modcart.list 的 local[].sha1）").Match("^[0-9a-fA-F]{40}$")},
    };
  }();
  ops::Properties out;
  // Each operation gets a copy of only the properties it names.
  for (const std::string& n : names) out[n] = all.at(n);
  return out;
}

modcart::Ctx netCtx(const Context& ctx, std::chrono::seconds limit) {
  return modcart::Ctx(ctx.stop, limit);
}

// Writes a change an operation of level R made to a saved cart into the operation log,
// so that an AI caller's edits leave a trace.
void recordChange(const cat& c, const Caller& caller, std::string_view op, const Args& args,
                  std::chrono::steady_clock::time_point started) {
  // The call takes no result argument and passes the time elapsed since started.
  c.reg->Record(caller, op, args.JSON(), std::nullopt, std::chrono::steady_clock::now() - started);
}

// Removes the upload when the operation returns, whatever the outcome.
struct uploadGone {
  std::string path;
  // The error code swallows a failed removal, so the destructor never throws.
  ~uploadGone() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

Output searchRun(const cat& c, const Context& ctx, const modcartArgs& a) {
  auto t = findTarget(c, a);
  if (!t) return t.error();
  // The category schema accepts categories of both types, so the category is checked again against
  // the type of the resolved target.
  if (!a.category.empty()) {
    std::vector<std::string> known = modcart::Categories(t->rtype);
    if (std::find(known.begin(), known.end(), a.category) == known.end()) {
      return ops::Errorf(400, "{}没有「{}」这个类别，能用的有：{}",
                         t->rtype == "mod" ? "模组" : "插件", a.category, util::Join(known, "、"));
    }
  }
  auto page = c.ModCart->Search(netCtx(ctx, kCartNetLimit), a.q, t->rtype, t->loaders, t->mc,
                                a.category, a.offset);
  if (!page) return cartErr(page.error());
  OrderedJson out = OrderedJson::object();
  out["type"] = t->rtype;
  // type is written first; the page's fields are then copied after it in their own order, and a
  // page field named type would replace it.
  const OrderedJson found = *page;
  for (auto it = found.begin(); it != found.end(); ++it) out[it.key()] = it.value();
  return out;
}

Output addRun(const cat& c, const Context& ctx, const Caller& caller, const Args& args,
              const modcartArgs& a) {
  if (a.projectIds.empty()) return ops::Errorf(400, "没有给要加入的项目");
  // A named server must exist and have a core that takes add-ons; the draft (empty inst) skips
  // this check.
  if (!a.inst.empty()) {
    if (auto t = findTarget(c, a); !t) return t.error();
  }
  const auto started = std::chrono::steady_clock::now();
  auto got = c.ModCart->Add(netCtx(ctx, kCartNetLimit), a.inst, a.projectIds);
  if (!got) return cartErr(got.error());
  // Logged only after Add succeeds, so a failed add leaves no trace.
  recordChange(c, caller, "modcart.add", args, started);
  OrderedJson out = cartView(c, a, ops::AI(caller.Source));
  // skipped appears only when some project ids were left out.
  if (!got->skipped.empty()) {
    out["skipped"] = OrderedJson::array();
    for (const modcart::Skipped& s : got->skipped) out["skipped"].push_back(s);
  }
  return out;
}

Output removeRun(const cat& c, const Caller& caller, const Args& args, const modcartArgs& a) {
  const auto started = std::chrono::steady_clock::now();
  // The size before removal is compared with the size after, so removing an id that is not in the
  // cart succeeds without a log entry.
  const size_t before = c.ModCart->List(a.inst).size();
  auto got = c.ModCart->Remove(a.inst, a.projectId);
  if (!got) return cartErr(got.error());
  if (got->size() < before) recordChange(c, caller, "modcart.remove", args, started);
  return cartView(c, a, ops::AI(caller.Source));
}

Output clearRun(const cat& c, const Caller& caller, const Args& args, const modcartArgs& a) {
  const auto started = std::chrono::steady_clock::now();
  modcart::Service& svc = *c.ModCart;
  // Human callers clear the local jars too, while others clear only the Modrinth items. had counts
  // the jars only for humans, so the log records a clear only when something that caller could
  // clear was there.
  const bool human = ops::Human(caller.Source);
  const bool had = !svc.List(a.inst).empty() || (human && !svc.Locals(a.inst).empty());
  Status s = human ? svc.ClearAll(a.inst) : svc.Clear(a.inst);
  if (!s) return cartErr(s.error());
  if (had) recordChange(c, caller, "modcart.clear", args, started);
  OrderedJson out = cartView(c, a, ops::AI(caller.Source));
  // The note appears only when jars remain, which for a non-human caller means the jars the clear
  // was not allowed to touch.
  if (size_t left = svc.Locals(a.inst).size(); left > 0) {
    out["note"] = fmt::format(
        "清单里还留着 {} 个本地文件：那是用户自己从电脑上添加的，只有用户能在界面上移除", left);
  }
  return out;
}

Output localAddRun(const cat& c, const Caller& caller, const modcartArgs& a) {
  // After lexical normalisation the parent folder must equal the upload folder exactly;
  // "upload/../x" normalises away from it and is rejected, as is an empty file.
  const fs::path file = fs::path(a.file).lexically_normal();
  if (a.file.empty() || file.parent_path() != fs::path(LocalUploadDir()).lexically_normal()) {
    return ops::Errorf(400, "文件不在上传文件夹里");
  }
  struct stat st;
  // lstat does not follow links, so a symlink or any other non-regular file is rejected without
  // being removed.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ops::Errorf(400, "没有收到文件，再添加一次");
  }
  // From here on the upload is deleted on every return, on error or success alike.
  uploadGone gone{file.string()};
  if (util::RuneCount(a.inst) > kMaxInstRunes) return ops::Errorf(400, "服务器名称太长");
  if (!a.inst.empty()) {
    if (auto t = findTarget(c, a); !t) return t.error();
  }
  if (Status s = checkLocalDest(a.fileName); !s) return s.error();
  auto added = c.ModCart->AddLocal(a.inst, file.string(), a.fileName);
  if (!added) return cartErr(added.error());
  OrderedJson out = cartView(c, a, ops::AI(caller.Source));
  out["added"] = OrderedJson{{"sha1", added->file.SHA1},
                             {"fileName", added->file.FileName},
                             {"title", added->file.Title},
                             {"size", added->file.Size}};
  out["duplicate"] = added->duplicate;
  return out;
}

Output depsRun(const cat& c, const Context& ctx, const Caller& caller, const modcartArgs& a) {
  auto t = findTarget(c, a);
  if (!t) return t.error();
  modcart::Service& svc = *c.ModCart;
  const auto items = installItems(svc, a);
  const auto locals = installLocals(svc, a);
  const modcart::Ctx limit = netCtx(ctx, kCartDepsLimit);
  modcart::Local scan;
  // Only a real server has files to compare with; for the draft the scan stays empty, so there are
  // no LocalHits.
  if (t->inst) scan = svc.ScanLocal(limit, (fs::path(t->inst->Dir) / t->sub).string());
  auto plan = svc.ClosureWith(limit, items, locals, scan, t->loaders, t->mc);
  if (!plan) return cartErr(plan.error());
  // The item count is passed separately from the plan and converted to int.
  return modcart::depsView(static_cast<int>(items.size()), *plan, ops::AI(caller.Source));
}

Output modsDepsRun(const cat& c, const modcartArgs& a) {
  auto t = findTarget(c, a);
  if (!t) return t.error();
  // Reads the add-on folder only, with no network. A failure to read it becomes a 500.
  auto checked = modcart::CheckLocal((fs::path(t->inst->Dir) / t->sub).string());
  if (!checked) return ops::Wrap(500, checked.error());
  OrderedJson out = OrderedJson::object();
  out["count"] = checked->missing.size();
  out["missing"] = OrderedJson::array();
  for (const auto& m : checked->missing) out["missing"].push_back(m);
  out["stale"] = OrderedJson::array();
  for (const auto& m : checked->stale) out["stale"].push_back(m);
  out["checked"] = checked->checked;
  return out;
}

}  // namespace

void cat::modcartOps() {
  auto self = shared_from_this();
  // Binds the arguments and hands them on with the receiver.
  auto run = [self](auto body) -> RunFunc {
    // The generic body receives the catalog, context, caller, raw args and bound args. Binding
    // errors return before the body runs.
    return [self, body](const Context& ctx, const Caller& caller, const Args& args) -> Output {
      auto a = bind<modcartArgs>(args);
      if (!a) return a.error();
      return body(*self, ctx, caller, args, *a);
    };
  };

  reg->Register(ops::Op{
      .Name = "modcart.search",
      .Title = "在 Modrinth 搜索模组或插件（待装清单）",
      .Desc = "按核心对应的加载器和 MC 版本搜 Modrinth（要联网），按下载量排序，一次 20 "
              "个，只在客户端用的模组不列出来。q 留空就是这个核心和版本下最热门的；category "
              "按类别筛；offset 往后翻（结果里 more=true 才有下一页，最多到第 5 页）。给 inst "
              "按实例的核心和版本搜；服务器还没建好时给 core 和 mc。结果的 project_id 用于 "
              "modcart_add。",
      .Params = Object(cartProps({"q", "inst", "core", "mc", "category", "offset"})),
      .Level = Level::R,
      .Run = run([](const cat& c, const Context& ctx, const Caller&, const Args&,
                    const modcartArgs& a) { return searchRun(c, ctx, a); }),
  });
  reg->Register(ops::Op{
      .Name = "modcart.list",
      .Title = "查看待装清单",
      .Desc = "待装清单里有什么（按加入的先后，两样合计最多 50 项）：items 是 Modrinth "
              "项目，local 是用户自己从电脑上添加的 jar（只有文件名、大小和读出来的模组信息；"
              "这部分只有用户能加、能移除）。不给 inst 看草稿清单。",
      .Params = Object(cartProps({"inst", "core", "mc"})),
      .Level = Level::R,
      .Run = run(
          [](const cat& c, const Context&, const Caller& caller, const Args&,
             const modcartArgs& a) -> Output { return cartView(c, a, ops::AI(caller.Source)); }),
  });
  reg->Register(ops::Op{
      .Name = "modcart.add",
      .Title = "把模组或插件加进待装清单",
      .Desc = "把 Modrinth 项目加进待装清单（一次可以加多个），只是暂存，不下载、不改服务器。"
              "加入时会向 Modrinth 核对：查不到的、只在客户端用的模组不放进去，在 skipped "
              "里说明原因。返回整份清单。每份清单最多 50 项（连本地文件一起算）。",
      .Params = Object(cartProps({"inst", "projectIds"}), {"projectIds"}),
      .Level = Level::R,
      .Run = run(addRun),
  });
  reg->Register(ops::Op{
      .Name = "modcart.remove",
      .Title = "从待装清单拿掉一项",
      .Desc = "把一个 Modrinth 项目从待装清单里拿掉（清单里没有它也不报错）。用户自己添加的"
              "本地文件拿不掉。返回整份清单。",
      .Params = Object(cartProps({"inst", "projectId"}), {"projectId"}),
      .Level = Level::R,
      .Run = run([](const cat& c, const Context&, const Caller& caller, const Args& args,
                    const modcartArgs& a) { return removeRun(c, caller, args, a); }),
  });
  reg->Register(ops::Op{
      .Name = "modcart.clear",
      .Title = "清空待装清单",
      .Desc = "清空待装清单里的 Modrinth 项目（只清这份清单，不动服务器里已经装上的文件）。"
              "用户自己从电脑上添加的本地文件不会被清掉，那部分只有用户在界面上能清。",
      .Params = Object(cartProps({"inst"})),
      .Level = Level::R,
      .Run = run([](const cat& c, const Context&, const Caller& caller, const Args& args,
                    const modcartArgs& a) { return clearRun(c, caller, args, a); }),
  });
  ops::Properties localAdd = cartProps({"core", "mc", "file", "fileName"});
  // Replaces the shared inst description with one that states an empty value targets the draft
  // cart.
  localAdd["inst"] = String("实例名称；不填 = 草稿清单");
  reg->Register(ops::Op{
      .Name = "modcart.local.add",
      .Title = "从电脑添加模组或插件文件",
      .Desc = "把一个已经上传好的 jar 放进待装清单（只是暂存，不动服务器）。文件名必须是单独"
              "一段、以 .jar 结尾，文件必须是能打开的 zip，最大 256 MB；同一个文件再加一次不"
              "重复存，文件名相同内容不同的拒绝。返回整份清单，added 是这次加的那一个。",
      .Params = Object(std::move(localAdd), {"file", "fileName"}),
      .Level = Level::H,
      .Run = run([](const cat& c, const Context&, const Caller& caller, const Args&,
                    const modcartArgs& a) { return localAddRun(c, caller, a); }),
  });
  reg->Register(ops::Op{
      .Name = "modcart.local.remove",
      .Title = "从待装清单移除本地文件",
      .Desc = "把一个本地文件从待装清单里拿掉（暂存的那份一起删，不动服务器里的文件）。清单里"
              "没有它也不报错。返回整份清单。",
      .Params = Object(cartProps({"inst", "core", "mc", "sha1"}), {"sha1"}),
      .Level = Level::H,
      .Run = run([](const cat& c, const Context&, const Caller& caller, const Args&,
                    const modcartArgs& a) -> Output {
        // The schema accepts either letter case, so the hash is lowercased before the lookup.
        auto got = c.ModCart->RemoveLocal(a.inst, util::ToLowerASCII(a.sha1));
        if (!got) return cartErr(got.error());
        return cartView(c, a, ops::AI(caller.Source));
      }),
  });
  ops::Properties deps = cartProps({"inst", "core", "mc"});
  deps["includeDraft"] = Boolean("给 inst 时把草稿清单也算进来（默认 false）");
  reg->Register(ops::Op{
      .Name = "modcart.deps",
      .Title = "检查待装清单的前置",
      .Desc = "联网算出待装清单要装的全部内容：files 是会下载的文件（fromDep "
              "的是自动补的必装前置），missing 是清单之外还需要的必装前置（modcart_install "
              "默认会一起装，也可以先 modcart_add 放进清单里），optional 是可选前置（不自动装），"
              "conflicts 是不兼容的组合，localHits 是服务器里已经有、安装时跳过的，unresolved "
              "是找不到能装的版本的。清单里有用户添加的本地文件时：local 逐个列出（recognized "
              "表示在 Modrinth 上认出来了，它的前置已经一起算进去；warn "
              "是加载器或版本对不上的提醒），manual 是本地文件自己声明、哪儿都没找到的前置（只知"
              "道模组 ID，没法代为下载，要用户自己去找）。给 inst "
              "时会对照服务器里已有的文件；includeDraft=true 把草稿清单也算进来（和 "
              "modcart_install 带 includeDraft 时装的一样）。清单很满时 files 会少列，note "
              "里说明。",
      .Params = Object(std::move(deps)),
      .Level = Level::R,
      .Run = run([](const cat& c, const Context& ctx, const Caller& caller, const Args&,
                    const modcartArgs& a) { return depsRun(c, ctx, caller, a); }),
  });
  reg->Register(ops::Op{
      .Name = "modcart.install",
      .Title = "安装待装清单里的模组或插件",
      .Desc = "把这台实例待装清单里的模组或插件装进服务器的 mods / plugins：挑兼容的版本、自动"
              "补上必装前置（withDeps=false 只装清单里的），在后台下载（核对 "
              "SHA-1），返回任务编号（进度见 "
              "task_get）。服务器里已经有的跳过；装完核对本地依赖，还缺的写在任务的提示里。"
              "includeDraft=true 把草稿清单一起装进这台实例（新建服务器后用）。清单里用户自己添"
              "加的本地文件会一起拷进去（目标位置已有同名文件：内容一样跳过，不一样不覆盖）。确"
              "认卡片上会列出要下载、要拷进去的每个文件。",
      .Params = withInst({
          {"withDeps", Boolean("自动补上必装前置（默认 true）")},
          {"includeDraft", Boolean("把草稿清单也一起装进这台实例（默认 false）")},
          {"expect", Array("发起安装的人当时看到的待装清单里的项目 ID（界面会带上）；给了就核"
                           "对，和现在要装的不一样就不装",
                           String("项目 ID").Len(1, 100))
                         .MaxLen(100)},
          {"expectLocal",
           Array("发起安装的人当时看到的本地文件的 SHA-1（界面会带上）。清单里有本地文件时必须"
                 "给，和现在要装的不一样就不装",
                 String("SHA-1").Len(40, 40))
               .MaxLen(50)},
      }),
      .Level = Level::W,
      .HumanParams = {"expectLocal"},
      .Preview = installPreview(self),
      .Run = installRun(self),
  });
  // The body dereferences t->inst, so this operation depends on withInst supplying a server.
  reg->Register(ops::Op{
      .Name = "instance.mods.deps",
      .Title = "核对已装模组的依赖",
      .Desc = "不联网：读 mods（插件服读 plugins）里每个模组自己声明的必需依赖，对照目录里实际"
              "有的模组 ID。missing 是一个都没有的，stale 是有但版本不在要求范围里的，checked "
              "是读了几个模组。手动放进来的、不在 Modrinth 上的模组按模组 ID 也算满足。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = run([](const cat& c, const Context&, const Caller&, const Args&,
                    const modcartArgs& a) { return modsDepsRun(c, a); }),
  });
}

}  // namespace th::ops::catalog
