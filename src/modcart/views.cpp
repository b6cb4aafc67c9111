/*
 * Turns a Plan into the JSON that modcart.deps answers and into short strings for the install
 * preview and task. The ai* helpers pick the few fields an AI caller gets, leaving empty or false
 * ones out, and mapped applies one of them over a list. depsView builds the whole view first and,
 * only for an AI caller over budget, trims it in steps, measuring the encoded size again after
 * each one. filesPrint sorts its tagged lines before hashing, which is what makes the print
 * independent of input order.
 */
#include "modcart/views.h"

#include <algorithm>

#include "util/crypto.h"
#include "util/text.h"

namespace th::modcart {

namespace {

template <typename T, typename F>
OrderedJson mapped(const std::vector<T>& items, F f) {
  // An empty input gives an empty array, so the key is still present as [].
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(f(item));
  return out;
}

OrderedJson aiFile(const File& f) {
  OrderedJson j = OrderedJson::object();
  j["projectId"] = f.ProjectID;
  j["title"] = f.Title;
  j["version"] = f.VersionNumber;
  if (!f.License.empty()) j["license"] = f.License;
  if (f.FromDep) j["fromDep"] = true;
  if (!f.DependencyOf.empty()) j["dependencyOf"] = f.DependencyOf;
  return j;
}

OrderedJson aiDep(const DepInfo& d) {
  OrderedJson j = OrderedJson::object();
  j["projectId"] = d.Project.ProjectID;
  j["title"] = d.Project.Title;
  if (!d.DependencyOf.empty()) j["dependencyOf"] = d.DependencyOf;
  return j;
}

OrderedJson aiLocal(const LocalCheck& c) {
  OrderedJson j = OrderedJson::object();
  j["fileName"] = c.FileName;
  j["title"] = c.Title;
  j["recognized"] = c.Recognized;
  if (!c.ProjectID.empty()) j["projectId"] = c.ProjectID;
  if (!c.Warn.empty()) j["warn"] = c.Warn;
  if (!c.Covers.empty()) j["covers"] = c.Covers;
  if (!c.Skip.empty()) j["skip"] = c.Skip;
  return j;
}

// The same encoding the operation's result is sent in.
bool tooLong(const OrderedJson& view) { return util::Dump(view).size() > kAIViewBudget; }

}  // namespace

// Missing and optional lists use the compact aiDep form for AI callers and the full records
// otherwise; conflicts, localHits, unresolved and manual are the same in both forms.
OrderedJson depsView(int count, const Plan& plan, bool aiCaller) {
  OrderedJson v = OrderedJson::object();
  v["count"] = count;
  if (aiCaller) {
    v["files"] = mapped(plan.Files, aiFile);
    v["missing"] = mapped(plan.Missing, aiDep);
    v["optional"] = mapped(plan.Optional, aiDep);
  } else {
    v["files"] = mapped(plan.Files, [](const File& f) { return OrderedJson(brief(f)); });
    v["missing"] = plan.Missing;
    v["optional"] = plan.Optional;
  }
  v["conflicts"] = plan.Conflicts;
  v["localHits"] = plan.LocalHits;
  v["unresolved"] = mapped(plan.Unresolved, [](const Unresolved& u) { return OrderedJson(u); });
  if (aiCaller) {
    v["local"] = mapped(plan.Local, aiLocal);
  } else {
    v["local"] = mapped(plan.Local, [](const LocalCheck& c) { return OrderedJson(c); });
  }
  v["manual"] = mapped(plan.Manual, [](const ManualDep& d) { return OrderedJson(d); });
  if (!plan.LocalNote.empty()) v["localNote"] = plan.LocalNote;
  // Page callers return here whatever the size; AI callers return here only when within
  // kAIViewBudget.
  if (!aiCaller || !tooLong(v)) return v;

  if (!plan.Local.empty()) {
    v["local"] = OrderedJson::array();
    // TrimSpace drops the leading space of the appended sentence when LocalNote is empty, so the
    // note then holds only the count sentence.
    v["localNote"] = std::string(util::TrimSpace(
        plan.LocalNote +
        fmt::format(" 本地文件 {} 个没有逐个列出，见 modcart_list。", plan.Local.size())));
    if (!tooLong(v)) return v;
  }
  // Keeps only files added as dependencies. With 12 files, 4 of them FromDep, kept is 4 and the
  // note points to modcart_list for the other 8.
  OrderedJson deps = OrderedJson::array();
  for (const File& f : plan.Files) {
    if (f.FromDep) deps.push_back(aiFile(f));
  }
  const size_t kept = deps.size();
  v["files"] = std::move(deps);
  v["note"] =
      fmt::format("结果太长：files 只列了自动补的 {} 个前置，待装清单里要装的 {} 项见 modcart_list",
                  kept, plan.Files.size() - kept);
  if (!tooLong(v)) return v;
  // The last step empties files and returns even if still over budget, since nothing further is
  // trimmed.
  v["files"] = OrderedJson::array();
  v["note"] = fmt::format(
      "结果太长：一共要下载 {} 个文件（其中 {} 个是自动补的前置），没有逐个列出；要补的前置见 "
      "missing",
      plan.Files.size(), kept);
  return v;
}

std::string filesPrint(const std::vector<File>& files, const std::vector<std::string>& hits,
                       const std::vector<LocalFile>& jars) {
  std::vector<std::string> lines;
  // Each list gets its own tag, so equal text in two lists gives different lines and cannot
  // collide.
  for (const File& f : files) lines.push_back(f.ProjectID + "@" + f.VersionID);
  for (const std::string& h : hits) lines.push_back("已有:" + h);
  for (const LocalFile& j : jars) lines.push_back("本地:" + j.SHA1);
  std::sort(lines.begin(), lines.end());
  // The print is the first 16 hex characters of SHA-256 over the sorted lines joined by newlines;
  // empty inputs all hash the empty text.
  return util::Sha256Hex(util::Join(lines, "\n")).substr(0, 16);
}

std::string manualText(const std::vector<ManualDep>& deps) {
  std::vector<std::string> parts;
  for (const ManualDep& d : deps) parts.push_back(d.ID + "（" + d.RequiredBy + " 需要）");
  return util::Join(parts, "、");
}

std::string unresolvedText(const std::vector<Unresolved>& items) {
  std::vector<std::string> parts;
  for (const Unresolved& u : items) parts.push_back(u.Title + "：" + u.Reason);
  return util::Join(parts, "；");
}

}  // namespace th::modcart
