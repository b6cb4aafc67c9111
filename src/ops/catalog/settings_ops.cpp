// settingsOps: instance.settings.set, instance.props.get/set, instance.policies.get/set.
//
// The three writes preview their changes as before/after lines, so that a person who
// confirms an AI caller's proposal sees exactly what changes, and keep a hidden fact of
// the stored state so that a confirmation after another change is refused.
#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/settings.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/json.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

// Arguments of instance.settings.set. The preview compares only xmxMb, consoleEncoding and
// extraJvm with the stored values, and xmsMb goes to UpdateSettings without a preview row.
struct settingsArgs {
  std::string inst;
  int64_t xmxMb = 0;
  int64_t xmsMb = 0;
  std::string consoleEncoding;
  std::optional<std::vector<std::string>> extraJvm;  // absent: leave the list alone
};
// Reads each argument by its JSON key into the matching field; the chained Get calls read one key
// each.
void FromArgs(ops::ArgReader& in, settingsArgs* out) {
  in.Get("inst", &out->inst)
      .Get("xmxMb", &out->xmxMb)
      .Get("xmsMb", &out->xmsMb)
      .Get("consoleEncoding", &out->consoleEncoding)
      .Get("extraJvm", &out->extraJvm);
}

// One key/value pair as the caller sent it, before cleanProp trims the key or drops the pair.
struct kvArg {
  std::string key;
  std::string value;
};
void FromArgs(ops::ArgReader& in, kvArg* out) {
  in.Get("key", &out->key).Get("value", &out->value);
}

// The pairs are applied in the given order, so a later pair for the same key wins.
struct propsArgs {
  std::string inst;
  std::vector<kvArg> pairs;
};
void FromArgs(ops::ArgReader& in, propsArgs* out) {
  in.Get("inst", &out->inst).Get("pairs", &out->pairs);
}

// All three fields are plain strings here; toSchedules copies them into inst::Schedule unchanged,
// with no check of the time or type.
struct scheduleArg {
  std::string type;
  std::string at;
  std::string args;
};
void FromArgs(ops::ArgReader& in, scheduleArg* out) {
  in.Get("type", &out->type).Get("at", &out->at).Get("args", &out->args);
}

// policies.set replaces the whole policy state, so crashRestart and schedules here are the
// complete new values, not a patch.
struct policiesArgs {
  std::string inst;
  bool crashRestart = false;
  std::vector<scheduleArg> schedules;
};
void FromArgs(ops::ArgReader& in, policiesArgs* out) {
  in.Get("inst", &out->inst)
      .Get("crashRestart", &out->crashRestart)
      .Get("schedules", &out->schedules);
}

// Keeps the count and order of the caller's list.
std::vector<inst::Schedule> toSchedules(const std::vector<scheduleArg>& list) {
  std::vector<inst::Schedule> out;
  for (const auto& s : list) out.push_back({.Type = s.type, .At = s.at, .Args = s.args});
  return out;
}

// The stored run parameters as one text: "<xmx>/<xms>/<encoding>/["a" "b"]".
std::string runParamsFact(const inst::MemView& mem, const std::vector<std::string>& jvm) {
  // Each argument is JSON-quoted so that an argument holding a space stays distinct. Example:
  // 4096, 1024, utf-8 and the arguments -Da=1 and "-Db x" give 4096/1024/utf-8/["-Da=1" "-Db x"].
  std::vector<std::string> q;
  for (const auto& a : jvm) q.push_back(util::Dump(Json(a)));
  return fmt::format("{}/{}/{}/[{}]", mem.XmxMB, mem.XmsMB, mem.ConsoleEncoding,
                     util::Join(q, " "));
}

// One pair of instance.props.set as it will be written, or none when it is skipped: the
// key trimmed (empty or holding "=", LF or CR: skipped), CR and LF in the value each
// turned into a blank so that the value stays on its line.
std::optional<kvArg> cleanProp(const kvArg& p) {
  // Example: the key " max-players " becomes "max-players", the key "a=b" drops the pair, and the
  // value "x\r\ny" becomes "x  y".
  std::string key(util::TrimSpace(p.key));
  if (key.empty() || key.find_first_of("=\n\r") != std::string::npos) return std::nullopt;
  std::string value = p.value;
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return kvArg{.key = std::move(key), .value = std::move(value)};
}

// Preview and run both build the path here, so they read the same file in the instance folder.
std::filesystem::path propsPath(const inst::Instance& in) {
  return std::filesystem::path(in.Dir) / "server.properties";
}

// Applies the kept pairs in order; a pair the editor refuses is code 400.
Status applyPairs(inst::Props& props, const std::vector<kvArg>& pairs) {
  // Stops at the first refused pair, which leaves the earlier pairs already set in props. Pairs
  // dropped by cleanProp never reach the editor.
  for (const auto& raw : pairs) {
    auto p = cleanProp(raw);
    if (!p) continue;
    if (Status s = props.Set(p->key, p->value); !s) return ops::Wrap(400, s.error());
  }
  return Ok();
}

// The policies as JSON: crashRestart, then schedules (left out when none; args left out
// when empty), as in the settings file.
OrderedJson policiesJSON(const inst::Policies& p) {
  // Builds a Settings that holds only these policies and takes its "policies" member, so this JSON
  // has the same layout that SettingsJSON gives everywhere else.
  inst::Settings s;
  s.Policies = p;
  return inst::SettingsJSON(s)["policies"];
}

// A schedule list for people: "无", or "<at> <type>[：<args>]" joined with "；".
std::string schedText(const std::vector<inst::Schedule>& list) {
  // Example: a 04:00 restart and a 12:00 command with the args "say hi" give "04:00 restart；12:00
  // command：say hi".
  if (list.empty()) return "无";
  std::vector<std::string> parts;
  for (const auto& s : list) {
    std::string t = s.At + " " + s.Type;
    if (!s.Args.empty()) t += "：" + s.Args;
    parts.push_back(std::move(t));
  }
  return util::Join(parts, "；");
}

// Bound arguments and the server they name.
template <typename T>
struct boundInst {
  // The bound argument struct and the shared instance it names, kept together so that previews can
  // unpack both.
  T a;
  std::shared_ptr<inst::Instance> in;
};

// Binds the arguments (400) and looks their server up (404).
template <typename T>
Result<boundInst<T>> bindInst(const cat& c, const Args& args) {
  // Binding comes before the lookup, so a call with bad arguments fails with the bind error even
  // when the server also does not exist.
  auto a = bind<T>(args);
  if (!a) return a.error();
  auto in = c.get(a->inst);
  if (!in) return in.error();
  return boundInst<T>{std::move(*a), std::move(*in)};
}

// The on and off words shown in the crash-restart preview row.
std::string onOff(bool on) { return on ? "开" : "关"; }

}  // namespace

// shared_from_this requires this catalog to be owned by a shared_ptr. Each closure captures self
// by value, which keeps the catalog alive while the registry holds the ops.
void cat::settingsOps() {
  auto self = shared_from_this();

  reg->Register(ops::Op{
      .Name = "instance.settings.set",
      .Title = "修改内存与启动参数",
      .Desc = "改最大 / 最小内存、控制台编码、自定义 JVM 参数，并重新生成启动脚本；下次启动生效。",
      .Params = withInst({
          {"xmxMb", Integer("最大内存（MB），不低于 512；0 表示不改")},
          {"xmsMb", Integer("最小内存（MB）；不合理时按 min(1024, 最大内存) 算")},
          {"consoleEncoding", String("控制台编码：auto、utf-8、gbk；空表示不改")},
          {"extraJvm", Array("自定义 JVM 参数，一行一个，传了就整体替换（老版本的 log4shell "
                             "缓解参数始终保留）",
                             String("一个参数"))},
      }),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // The preview reads the stored values and builds only rows that would change; it writes
        // nothing.
        auto got = bindInst<settingsArgs>(*self, args);
        if (!got) return got.error();
        const auto& [a, in] = *got;
        // Memory and JVM snapshots are read once, so the fact and the "before" column of each row
        // describe the same state.
        inst::MemView mem = in->MemSnapshot();
        std::vector<std::string> jvm = in->ExtraJVMSnapshot();
        ops::Plan p{.Summary = fmt::format("修改「{}」的运行参数（下次启动生效）", a.inst)};
        // The fact covers all four stored parameters, including the ones this call leaves alone.
        p.Pre["运行参数"] = runParamsFact(mem, jvm);
        // Zero or negative means no change, and so does a value equal to the stored one. Example:
        // stored 4096 and xmxMb 4096 add no row.
        if (a.xmxMb > 0 && a.xmxMb != mem.XmxMB) {
          p.Changes.push_back(
              {"最大内存（MB）", std::to_string(mem.XmxMB), std::to_string(a.xmxMb)});
        }
        if (!a.consoleEncoding.empty() && a.consoleEncoding != mem.ConsoleEncoding) {
          p.Changes.push_back({"控制台编码", mem.ConsoleEncoding, a.consoleEncoding});
        }
        // An absent list adds no row. A present list, even an empty one, is compared as a whole
        // and shown as replacing the stored one.
        if (a.extraJvm && *a.extraJvm != jvm) {
          p.Changes.push_back({"JVM 参数", util::Join(jvm, " "), util::Join(*a.extraJvm, " ")});
        }
        // A plan with no change rows is still returned.
        return std::optional<ops::Plan>(std::move(p));
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // Run binds the arguments again itself and hands the name and the update to managerAction
        // as a callback.
        auto a = bind<settingsArgs>(args);
        if (!a) return a.error();
        return self->managerAction(a->inst, [&](inst::Manager& m) {
          return m.UpdateSettings(a->inst, a->xmxMb, a->xmsMb, a->consoleEncoding, a->extraJvm);
        });
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.props.get",
      .Title = "读取 server.properties",
      .Desc = "server.properties "
              "的全部键值（按文件里的顺序），以及服务器是否在运行（运行中改的要重启才生效）。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto got = bindInst<instArgs>(*self, args);
        if (!got) return got.error();
        const auto& in = got->in;
        // Read fresh on each call; any load error becomes code 500.
        auto props = inst::LoadProps(propsPath(*in));
        if (!props) return ops::Wrap(500, props.error());
        OrderedJson pairs = OrderedJson::array();
        // Pairs come out in file order, one object per key.
        for (const auto& kv : props->Pairs()) {
          pairs.push_back(OrderedJson{{"key", kv.key}, {"value", kv.value}});
        }
        // Any status other than "stopped" counts as running.
        return OrderedJson{{"pairs", std::move(pairs)}, {"running", in->Status() != "stopped"}};
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.props.set",
      .Title = "修改 server.properties",
      .Desc = "改 server.properties 里的若干项（其余保持原样）；服务器运行中改的要重启才生效。",
      .Params = withInst({
          {"pairs", Array("要改的键值对", Object({{"key", String("键名，如 max-players")},
                                                  {"value", String("新的值（一律写成字符串）")}},
                                                 {"key", "value"}))},
      }),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // The preview loads the file, tries the edit on a copy, and lists the rows that would
        // differ.
        auto got = bindInst<propsArgs>(*self, args);
        if (!got) return got.error();
        const auto& [a, in] = *got;
        std::string path = propsPath(*in).string();
        auto props = inst::LoadProps(path);
        if (!props) return ops::Wrap(500, props.error());
        // A pair the editor would refuse fails here already, not after confirmation.
        inst::Props applied = *props;
        // Errors from applyPairs already carry code 400 and are returned as they are.
        if (Status s = applyPairs(applied, a.pairs); !s) return s.error();
        ops::Plan p{.Summary = fmt::format("修改「{}」的 server.properties", a.inst)};
        p.Pre["server.properties"] = fileHash(path);
        // Rows compare against the original props, not the applied copy, so each row shows the
        // value before this call. A key named twice gets two rows, and a new key shows an empty
        // "before".
        for (const auto& raw : a.pairs) {
          auto kv = cleanProp(raw);
          if (!kv) continue;
          auto now = props->Get(kv->key);
          // Example: stored max-players=20 and the pair max-players=20 add no row.
          if (now && *now == kv->value) continue;
          p.Changes.push_back({kv->key, now.value_or(""), kv->value});
        }
        // The change is still allowed while the server runs; only a warning is attached.
        if (in->Status() != "stopped") p.Warning = "服务器正在运行，改动要重启后才生效";
        return std::optional<ops::Plan>(std::move(p));
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // Run binds and looks up the server again instead of reusing anything from the preview.
        auto got = bindInst<propsArgs>(*self, args);
        if (!got) return got.error();
        const auto& [a, in] = *got;
        // Read, changed and written under the file's lock: concurrent edits of other
        // keys are all kept.
        Status s = inst::EditProps(propsPath(*in), [&pairs = a.pairs](inst::Props& props) {
          return applyPairs(props, pairs);
        });
        // Errors that already carry a code, such as 400 from applyPairs, pass through. Those with
        // code 0 become 500.
        if (!s) return s.error().code() != 0 ? s.error() : ops::Wrap(500, s.error());
        return OrderedJson("ok");
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.policies.get",
      .Title = "查看崩溃重启与定时任务",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // Reads the in-memory policy snapshot, not the settings file.
        auto got = bindInst<instArgs>(*self, args);
        if (!got) return got.error();
        const auto& in = got->in;
        return policiesJSON(in->PoliciesSnapshot());
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.policies.set",
      .Title = "修改崩溃重启与定时任务",
      .Desc = "整体替换：崩溃后是否自动重启，以及每天定时执行的任务（重启、命令、备份）。",
      .Params = withInst({
          {"crashRestart", Boolean("崩溃后自动重启（10 / 30 / 60 秒退避，连续 3 次放弃）")},
          {"schedules",
           Array("定时任务",
                 Object({{"type", String("restart（重启）、command（执行命令）、backup（备份）")},
                         {"at", String("每天几点，HH:MM")},
                         {"args", String("type 为 command 时要执行的命令")}}))},
      }),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto got = bindInst<policiesArgs>(*self, args);
        if (!got) return got.error();
        const auto& [a, in] = *got;
        // One snapshot feeds both the fact and the "before" values.
        inst::Policies now = in->PoliciesSnapshot();
        ops::Plan p{.Summary = fmt::format("修改「{}」的崩溃重启与定时任务", a.inst)};
        // The fact is the whole stored policy set dumped as JSON, so a change to either
        // crashRestart or the schedules alters it.
        p.Pre["运维策略"] = util::Dump(policiesJSON(now));
        if (now.CrashRestart != a.crashRestart) {
          p.Changes.push_back({"崩溃自动重启", onOff(now.CrashRestart), onOff(a.crashRestart)});
        }
        std::string before = schedText(now.Schedules);
        // Schedules are compared through their display text. Lists with the same order, times,
        // types and args give no row.
        std::string after = schedText(toSchedules(a.schedules));
        if (before != after) p.Changes.push_back({"定时任务", before, after});
        return std::optional<ops::Plan>(std::move(p));
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        // The bound list is passed whole, in the caller's order, through toSchedules.
        auto a = bind<policiesArgs>(args);
        if (!a) return a.error();
        return self->managerAction(a->inst, [&](inst::Manager& m) {
          return m.UpdatePolicies(a->inst, a->crashRestart, toSchedules(a->schedules));
        });
      },
  });
}

}  // namespace th::ops::catalog
