// The shared pieces of the mod-cart operations: arguments, the target server, the
// cart sets of an install, the cart view and the upload folder.
#include <filesystem>

#include "app/paths.h"
#include "inst/instance.h"
#include "modcart/json_fields.h"
#include "modcart/modcart.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/modcart_ops.h"
#include "ops/catalog/resource_layout.h"
#include "ops/error.h"
#include "util/json.h"

namespace th::ops::catalog {

// Reads every key any mod-cart operation uses; each operation's schema limits which ones a caller
// can actually send.
void FromArgs(ops::ArgReader& in, modcartArgs* out) {
  in.Get("inst", &out->inst)
      .Get("q", &out->q)
      .Get("core", &out->core)
      .Get("mc", &out->mc)
      .Get("category", &out->category)
      .Get("offset", &out->offset)
      .Get("projectIds", &out->projectIds)
      .Get("projectId", &out->projectId)
      .Get("withDeps", &out->withDeps)
      .Get("includeDraft", &out->includeDraft)
      .Get("expect", &out->expect)
      .Get("expectLocal", &out->expectLocal)
      .Get("file", &out->file)
      .Get("fileName", &out->fileName)
      .Get("sha1", &out->sha1);
}

// Resolves the server to act on. A given inst wins: its settings snapshot supplies core and mc,
// and any core or mc in the arguments is ignored. Without inst, core is required.
Result<cartTarget> findTarget(const cat& c, const modcartArgs& a) {
  cartTarget t;
  std::string core = a.core;
  std::string mc = a.mc;
  if (!a.inst.empty()) {
    auto in = c.get(a.inst);
    if (!in) return in.error();
    const inst::Settings s = (*in)->SettingsSnapshot();
    core = s.Core;
    mc = s.MC;
    t.inst = *in;
  } else if (core.empty()) {
    return ops::Errorf(400, "要给服务器名称 inst，或者给核心 core 和 MC 版本 mc");
  }
  // A core with no resource layout cannot take add-ons and gets 400; an empty core is shown with a
  // placeholder so the message is not blank.
  auto layout = resourceLayout(core);
  if (!layout) return ops::Errorf(400, "{} 核心装不了模组或插件", core.empty() ? "（空）" : core);
  t.rtype = layout->ptype;
  t.loaders = layout->loaders;
  t.sub = layout->folder;
  // Only mods need an MC version; for plugins t.mc stays empty even when mc was given.
  if (t.rtype == "mod") {
    if (mc.empty()) return ops::Errorf(400, "装模组要给 MC 版本 mc");
    t.mc = mc;
  }
  return t;
}

th::Error cartErr(const th::Error& err) {
  // The service's errors already carry their code and a message fit for the caller.
  return ops::Wrap(ops::CodeOf(err), err);
}

// The draft cart is the one stored under inst "". It is merged in only when includeDraft is set
// and a real instance is named, with the instance's own items passed first.
std::vector<modcart::Item> installItems(modcart::Service& svc, const modcartArgs& a) {
  if (!a.includeDraft || a.inst.empty()) return svc.List(a.inst);
  return modcart::Merge({svc.List(a.inst), svc.List("")});
}

// Same merge rule as installItems, applied to the uploaded jars.
std::vector<modcart::LocalFile> installLocals(modcart::Service& svc, const modcartArgs& a) {
  if (!a.includeDraft || a.inst.empty()) return svc.Locals(a.inst);
  return modcart::MergeLocal({svc.Locals(a.inst), svc.Locals("")});
}

Status checkLocalDest(const std::string& fileName) {
  if (Status s = modcart::CheckLocalName(fileName); !s) return cartErr(s.error());
  return {};
}

// localAddRun accepts only files whose parent folder is exactly this path.
std::string LocalUploadDir() {
  return (std::filesystem::path(app::CacheDir()) / "modcart-upload").string();
}

namespace {

// The sha1 is included only when withSHA1 is set; cartView passes false for AI callers, so they do
// not receive hashes.
OrderedJson localView(const modcart::LocalFile& f, const std::string& warn, bool withSHA1) {
  const OrderedJson full = f;  // for the time's text form
  OrderedJson j = OrderedJson::object();
  if (withSHA1) modcart::PutText(j, "sha1", f.SHA1);
  j["fileName"] = f.FileName;
  j["size"] = f.Size;
  j["title"] = f.Title;
  modcart::PutText(j, "modId", f.ModID);
  modcart::PutText(j, "version", f.Version);
  modcart::PutText(j, "loader", f.Loader);
  modcart::PutText(j, "warn", warn);
  j["addedAt"] = full.value("addedAt", OrderedJson());
  return j;
}

}  // namespace

OrderedJson cartView(const cat& c, const modcartArgs& a, bool aiCaller) {
  std::optional<cartTarget> target;
  // A target that fails to resolve is ignored here, and jars are then listed without loader
  // warnings instead of failing the view.
  if (!a.inst.empty() || !a.core.empty()) {
    if (auto t = findTarget(c, a)) target = std::move(*t);
  }
  modcart::Service& svc = *c.ModCart;
  const std::vector<modcart::Item> items = svc.List(a.inst);
  const std::vector<modcart::LocalFile> locals = svc.Locals(a.inst);

  OrderedJson list = OrderedJson::array();
  size_t used = 0;
  for (const modcart::LocalFile& f : locals) {
    std::string warn;
    if (target) warn = modcart::LoaderWarn(f.Loader, target->loaders, target->mc);
    OrderedJson entry = localView(f, warn, !aiCaller);
    // For AI callers the dumped size of each entry plus one separator byte is summed. The entry
    // that pushes the sum past kCartLocalBudget is dropped along with every later one.
    if (aiCaller) {
      used += util::Dump(entry).size() + 1;
      if (used > kCartLocalBudget) break;
    }
    list.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["count"] = items.size();
  out["items"] = OrderedJson::array();
  for (const modcart::Item& it : items) out["items"].push_back(it);
  const size_t listed = list.size();
  out["local"] = std::move(list);
  // total and count cover every item and every local jar, including jars cut from the listing;
  // localNote reports how many were left out.
  out["total"] = items.size() + locals.size();
  if (listed < locals.size()) {
    out["localNote"] = fmt::format("本地文件一共 {} 个，这里只列了前 {} 个", locals.size(), listed);
  }
  return out;
}

}  // namespace th::ops::catalog
