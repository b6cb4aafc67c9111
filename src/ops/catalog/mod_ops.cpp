// modListOps: instance.mods.list (the jars of a server's mods or plugins folder with
// their metadata) and instance.mods.toggle (disable a jar by renaming it to
// ".jar.disabled", or enable it again).
#include <algorithm>
#include <filesystem>

#include "inst/instance.h"
#include "modinfo/modinfo.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/catalog/server_files.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// Appended to an enabled jar's full name to form its disabled name, so "x.jar" and
// "x.jar.disabled" are the two names a toggle moves a file between.
constexpr std::string_view kDisabledSuffix = ".disabled";
// The state reported when both names exist at once; toggleRun compares against this exact value to
// refuse the rename, so it must stay in step with the value resolveToggle assigns.
constexpr std::string_view kBothThere = "两份都在";

struct modsArgs {
  std::string inst;
  std::string q;
  bool detail = false;
};
void FromArgs(ops::ArgReader& in, modsArgs* out) {
  in.Get("inst", &out->inst).Get("q", &out->q).Get("detail", &out->detail);
}

// Arguments of instance.mods.toggle: file may be given as either the enabled or the disabled name,
// and enable alone decides the direction of the rename.
struct toggleArgs {
  std::string inst;
  std::string file;
  bool enable = false;
};
void FromArgs(ops::ArgReader& in, toggleArgs* out) {
  in.Get("inst", &out->inst).Get("file", &out->file).Get("enable", &out->enable);
}

// The short form of one jar: file, then id, version, disabled and err when set.
OrderedJson brief(const modinfo::Mod& m) {
  OrderedJson j = OrderedJson::object();
  j["file"] = m.File;
  if (!m.ID.empty()) j["id"] = m.ID;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (m.Disabled) j["disabled"] = true;
  if (!m.Err.empty()) j["err"] = m.Err;
  return j;
}

// symlink_status does not follow links, so a symlink counts as present even when its target is
// gone. With an error code, a lookup that fails yields a status exists() treats as absent, instead
// of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Where a toggle moves a jar from and to, and the jar's state before.
struct toggleMove {
  std::shared_ptr<inst::Instance> in;
  std::string jar;    // the enabled file name
  fs::path from, to;  // the file to rename and its new path
  std::string state;  // "启用", "禁用" or "两份都在"
};

// Resolves the jar a toggle names inside the server's add-on folder. Only a bare file
// name is accepted, so nothing outside that folder can be renamed.
Result<toggleMove> resolveToggle(const cat& c, const toggleArgs& a) {
  auto in = c.get(a.inst);
  if (!in) return in.error();
  const std::string dir = modsDir((*in)->Core);
  if (dir.empty()) return ops::Errorf(400, "「{}」没有模组或插件文件夹", (*in)->Name);

  // Validation trace: "sodium.jar.disabled" has no separator, so last equals file; jar becomes
  // "sodium.jar" and passes. "a/b.jar" cuts to last "b.jar", which differs from file, so it gets
  // 400. Surrounding spaces are trimmed first.
  const std::string file(util::TrimSpace(a.file));
  const size_t cut = file.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? file : file.substr(cut + 1);
  std::string jar = last;
  // Only one ".disabled" is stripped, so "x.jar.disabled.disabled" leaves "x.jar.disabled" and
  // fails the ".jar" test below.
  if (jar.ends_with(kDisabledSuffix)) jar.resize(jar.size() - kDisabledSuffix.size());
  // The extension test is case-insensitive ("X.JAR" passes), but the path below keeps the name
  // exactly as given. A name with any slash, backslash or NUL is rejected.
  if (!util::ToLowerASCII(jar).ends_with(".jar") || last != file ||
      file.find('\0') != std::string::npos) {
    return ops::Errorf(400, "file 应是 {} 文件夹里的 jar 文件名（如 xxx.jar 或 xxx.jar.disabled）",
                       dir);
  }

  const fs::path enabled = fs::path((*in)->Dir) / dir / jar;
  const fs::path disabled = fs::path(enabled.string() + std::string(kDisabledSuffix));
  const bool has_enabled = present(enabled), has_disabled = present(disabled);
  // 404 only when neither name exists; one of the two is enough to go on.
  if (!has_enabled && !has_disabled) return ops::Errorf(404, "{} 文件夹里没有 {}", dir, jar);
  toggleMove out{.in = *in, .jar = jar};
  // The state is read from disk, not from the request, so it reflects which of the two names
  // actually exists right now.
  out.state = has_enabled && has_disabled ? std::string(kBothThere)
              : has_disabled              ? "禁用"
                                          : "启用";
  // Enabling renames the disabled name to the enabled one and disabling does the reverse; from may
  // be absent when the jar is already in the wanted state.
  out.from = a.enable ? disabled : enabled;
  out.to = a.enable ? enabled : disabled;
  return out;
}

PlanResult togglePlan(const cat& c, const toggleArgs& a) {
  auto m = resolveToggle(c, a);
  if (!m) return m.error();
  const std::string wanted = a.enable ? "启用" : "禁用";
  std::string label = m->jar;
  // Metadata is read only from an existing source file; when the jar is already in the wanted
  // state, from is absent and the label stays the bare file name.
  if (present(m->from)) {
    modinfo::Mod mod = modinfo::Read(m->from.string());
    if (!mod.ID.empty()) label += fmt::format("（{} {}）", mod.ID, mod.Version);
  }
  ops::Plan plan{.Pre = {{"模组文件", m->state}}};
  // With both names present, the state matches neither wanted value, so the card lists a rename;
  // it is toggleRun that refuses that case with 409.
  if (m->state == wanted) {
    plan.Summary = fmt::format("模组 {} 已经是{}的了", label, wanted);
  } else {
    plan.Summary = fmt::format("{}「{}」的模组 {}", wanted, m->in->Name, label);
    plan.Changes = {{.What = "文件名",
                     .Before = m->from.filename().string(),
                     .After = m->to.filename().string()}};
  }
  // Any status other than "stopped" adds the warning, because a running server only picks up the
  // change after a restart.
  if (m->in->Status() != "stopped") {
    plan.Warning = "服务器正在运行：重启后才生效；运行中 jar 被占用时改名会失败，可以先停服";
  }
  return std::optional<ops::Plan>(std::move(plan));
}

Output toggleRun(const cat& c, const toggleArgs& a) {
  auto m = resolveToggle(c, a);
  if (!m) return m.error();
  // Renaming here would land on a file that already exists, so the user has to remove one copy by
  // hand first.
  if (m->state == kBothThere) {
    return ops::Errorf(409, "{} 和 {} 都在，请先手动删掉一份", m->jar,
                       m->jar + std::string(kDisabledSuffix));
  }
  // A missing source means the jar already has the requested state; this returns success with a
  // note, so repeating a toggle is harmless.
  if (!present(m->from)) {
    return OrderedJson{{"note", "本来就是这个状态"}, {"file", m->to.filename().string()}};
  }
  std::error_code ec;
  // The error-code overload reports failure through ec rather than throwing, and the failure
  // becomes a 500 carrying the system message.
  fs::rename(m->from, m->to, ec);
  if (ec) {
    return ops::Errorf(500, "改名失败（服务器运行中 jar 可能被占用，先停服再试）：{}",
                       ec.message());
  }
  return OrderedJson{{"file", m->to.filename().string()}};
}

Output modsList(const cat& c, const modsArgs& a) {
  auto in = c.get(a.inst);
  if (!in) return in.error();
  const std::string dir = modsDir((*in)->Core);
  if (dir.empty()) {
    return ops::Errorf(400, "「{}」是 {} 核心，没有模组或插件文件夹", (*in)->Name, (*in)->Core);
  }
  // Reads every jar under the instance folder joined with its add-on folder; a failure to read
  // that folder is wrapped as a 500.
  auto mods = modinfo::ReadDir((fs::path((*in)->Dir) / dir).string());
  if (!mods) return ops::Wrap(500, mods.error());

  const std::string filter = util::ToLowerASCII(util::TrimSpace(a.q));
  // A filter implies full entries, so a search returns dependencies and mixin data only for the
  // few jars that match.
  const bool full = a.detail || !filter.empty();
  OrderedJson list = OrderedJson::array();
  int disabled = 0, need_java = 0;
  for (const modinfo::Mod& m : *mods) {
    // need_java and disabled are taken over every jar before the filter applies, so they describe
    // the whole folder, not just the matches.
    need_java = std::max(need_java, modinfo::JavaMajorOf(m));
    if (m.Disabled) ++disabled;
    // Matching is a lowercase substring test on file, id and name joined by spaces; for example, q
    // "Sodium" matches file "sodium-fabric.jar".
    std::string text = util::ToLowerASCII(m.File + " " + m.ID + " " + m.Name);
    if (!filter.empty() && text.find(filter) == std::string::npos) continue;
    list.push_back(full ? OrderedJson(m) : brief(m));
  }
  OrderedJson out = OrderedJson::object();
  out["dir"] = dir;
  // count is the number of jars in the folder, not the number listed after filtering.
  out["count"] = mods->size();
  out["disabled"] = disabled;
  out["mods"] = std::move(list);
  // needJava is left out when no jar yields a Java version above zero.
  if (need_java > 0) out["needJava"] = need_java;
  return out;
}

}  // namespace

void cat::modListOps() {
  // The operations capture a shared pointer to this catalog, so it stays alive for as long as the
  // registry keeps the closures.
  auto self = shared_from_this();
  ops::Schema q = String("按文件名、模组 ID 或名称过滤（不分大小写）");
  q.MaxLength = 100;
  reg->Register(ops::Op{
      .Name = "instance.mods.list",
      .Title = "查看模组清单",
      .Desc = "解析 mods 目录（插件服是 plugins 目录）里的 jar：文件名、模组 ID、版本、是否已禁用。"
              "给了 q 或 detail 为 true 时，匹配的那几个再带上依赖（必需 / 不兼容、版本范围、"
              "装在哪一端）和 mixin 配置。",
      .Params = withInst({{"q", q}, {"detail", Boolean("带上依赖和 mixin 配置")}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // Argument binding errors are returned before any lookup or disk access.
        auto a = bind<modsArgs>(args);
        if (!a) return a.error();
        return modsList(*self, *a);
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.mods.toggle",
      .Title = "禁用或启用模组",
      .Desc = "把 mods（或 plugins）目录里的 jar 改名成 .jar.disabled "
              "来禁用，改回来就是启用；不删文件，"
              "可以撤销。重启服务器后生效。",
      .Params =
          withInst({{"file", String("jar 文件名（见 instance.mods.list 的 file）").Len(1, 200)},
                    {"enable", Boolean("true 启用，false 禁用")}},
                   {"file", "enable"}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // Preview and run each resolve the jar again, so the run checks the disk as it is at run
        // time rather than trusting the card.
        auto a = bind<toggleArgs>(args);
        if (!a) return a.error();
        return togglePlan(*self, *a);
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<toggleArgs>(args);
        if (!a) return a.error();
        return toggleRun(*self, *a);
      },
  });
}

}  // namespace th::ops::catalog
