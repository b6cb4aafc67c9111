// The six companion operations: the status view, the install, the settings and the
// spawn, despawn and stop controls. They bind and check arguments, describe plans and
// turn the companion service's coded errors into operation errors; the work is the
// service's.
#include <fmt/format.h>

#include "ai/service.h"
#include "chatai/service.h"
#include "companion/service.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

using namespace std::chrono_literals;

// Registers the six companion operations on the catalog receiver and turns their arguments into
// calls on the companion service. Each run and preview binds its JSON arguments into one of the
// records below and checks what the schema cannot express, such as three coordinates per zone
// corner or a name that clashes with the in-game AI's prefix. Previews build plans from the
// service's read-only status, with link or file facts that the confirmation compares again. Runs
// map the service's coded errors through companionErr. The operations hold `self`, a shared
// reference to the receiver, and they are registered only when a companion service exists.
constexpr auto kInstallLimit = 10min;

// One forbidden-digging zone as the caller sends it; min and max stay variable-length here, so
// companionPatch can reject corners that do not have exactly three coordinates.
struct companionZoneArg {
  std::string name, dim;
  std::vector<int64_t> min, max;
};
void FromArgs(ops::ArgReader& in, companionZoneArg* out) {
  in.Get("name", &out->name).Get("dim", &out->dim).Get("min", &out->min).Get("max", &out->max);
}

// The optionals tell "not sent" apart from a sent value, so only the fields that were passed reach
// the patch. denyDefault is a plain bool because false and missing mean the same thing.
struct companionSettingsArgs {
  std::string inst;
  std::optional<bool> enabled;
  std::optional<int> maxCompanions;
  std::optional<std::vector<std::string>> attackDeny;
  bool denyDefault = false;
  std::optional<std::vector<companionZoneArg>> zones;
};
void FromArgs(ops::ArgReader& in, companionSettingsArgs* out) {
  in.Get("inst", &out->inst)
      .Get("enabled", &out->enabled)
      .Get("maxCompanions", &out->maxCompanions)
      .Get("attackDeny", &out->attackDeny)
      .Get("denyDefault", &out->denyDefault)
      .Get("zones", &out->zones);
}

// name is the only required member. owner and near stay empty when they are omitted, and the spawn
// preview then leaves their parts out of its summary.
struct companionSpawnArgs {
  std::string inst, name, owner, near;
};
void FromArgs(ops::ArgReader& in, companionSpawnArgs* out) {
  in.Get("inst", &out->inst)
      .Get("name", &out->name)
      .Get("owner", &out->owner)
      .Get("near", &out->near);
}

// companion keeps 0 when it is not sent, and the shared preview treats 0 as "none named" unless
// all is set.
struct companionIDArgs {
  std::string inst;
  int64_t companion = 0;
  bool all = false, drop = false;
};
void FromArgs(ops::ArgReader& in, companionIDArgs* out) {
  in.Get("inst", &out->inst)
      .Get("companion", &out->companion)
      .Get("all", &out->all)
      .Get("drop", &out->drop);
}

// The switch and the settings patch the arguments describe.
Result<std::pair<std::optional<bool>, companion::Patch>> companionPatch(
    const companionSettingsArgs& a) {
  // MaxCompanions, AttackDeny and DenyDefault pass through unchanged. enabled is kept apart from
  // the patch and returned beside it, because SetSettings takes the switch as its own argument.
  companion::Patch p{
      .MaxCompanions = a.maxCompanions, .AttackDeny = a.attackDeny, .DenyDefault = a.denyDefault};
  // Zones are replaced as a whole. A sent empty array still emplaces the optional, so it clears
  // every zone instead of leaving them as they are.
  if (a.zones) {
    p.Zones.emplace();
    for (const companionZoneArg& z : *a.zones) {
      // The schema only caps each corner at three items, so shorter corners are caught here. For
      // example, min [1, 64] yields a 400 error that names the zone.
      if (z.min.size() != 3 || z.max.size() != 3) {
        return ops::Errorf(400, "禁挖区域「{}」的两个角都要写 x、y、z 三个坐标", z.name);
      }
      p.Zones->push_back(companion::Zone{.name = z.name,
                                         .dim = z.dim,
                                         .min = {z.min[0], z.min[1], z.min[2]},
                                         .max = {z.max[0], z.max[1], z.max[2]}});
    }
  }
  return std::make_pair(a.enabled, std::move(p));
}

// Shows an empty list as a visible marker, so a plan line for a cleared list never looks blank.
std::string companionJoined(const std::vector<std::string>& list) {
  return list.empty() ? "（空）" : util::Join(list, "、");
}

std::vector<std::string> zoneNames(const std::vector<companion::Zone>& zones) {
  std::vector<std::string> out;
  for (const companion::Zone& z : zones) out.push_back(z.name);
  return out;
}

std::string companionOnOff(bool on) { return on ? "开" : "关"; }

}  // namespace

// Errors that carry a nonzero code become operation errors with that same code. Uncoded errors
// pass through as they are.
Error companionErr(const Error& err) {
  if (int code = err.code(); code != 0) return ops::Wrap(code, err);
  return err;
}

// Rejects names that companion::CheckName refuses, with code 400. It then compares the name,
// case-folded, against each in-game AI prefix of this instance that starts with "@" or "＠". With
// no chat AI service, or no settings for the instance, only the first check applies.
Status checkCompanionName(const cat& c, const std::string& inst, const std::string& name) {
  if (Status s = companion::CheckName(name); !s) return ops::Wrap(400, s.error());
  if (!c.GameChat) return Ok();
  auto settings = c.GameChat->SettingsOf(inst);
  if (!settings) return Ok();
  const std::string folded = util::ToLowerUnicode(name);
  for (const std::string& prefix : settings->Prefixes()) {
    std::string_view rest = prefix;
    if (!rest.starts_with("@") && !rest.starts_with("＠")) continue;
    // Strips every leading at-sign, ASCII or full-width, in any mix. For example, the prefix
    // "@＠Bot" becomes "Bot", which then clashes with the name "bot".
    while (true) {
      if (rest.starts_with("@")) {
        rest.remove_prefix(1);
      } else if (rest.starts_with("＠")) {
        rest.remove_prefix(std::string_view("＠").size());
      } else {
        break;
      }
    }
    if (util::ToLowerUnicode(rest) == folded) {
      return ops::Errorf(
          400,
          "伙伴的名字「{}」和游戏内 AI 的前缀「{}」撞了：玩家说「@{}」时会当成问游戏内 "
          "AI，换个名字吧",
          name, prefix, name);
    }
  }
  return Ok();
}

// Builds the status answer from the service's status JSON and adds three members: the AI service's
// state, the in-game chat AI settings, and whether the caller is local. Both added blocks keep
// disabled defaults when their service or settings are absent.
Result<OrderedJson> companionView(const cat& c, const Caller& caller, const std::string& inst) {
  auto v = c.Companion->StatusOf(inst);
  if (!v) return companionErr(v.error());
  OrderedJson out = companion::ToJson(*v);
  OrderedJson ai{{"enabled", false}, {"quotaUsed", 0}, {"quotaLimit", 0}};
  if (c.AI) {
    const ai::View av = c.AI->View();
    ai["enabled"] = av.enabled;
    if (!av.missing.empty()) ai["missing"] = av.missing;
    // The quota counts only the tokens used under the "companion" usage key, next to the limit for
    // that key.
    auto [totals, limit] = c.AI->Usage("companion");
    ai["quotaUsed"] = totals.Tokens;
    ai["quotaLimit"] = limit;
  }
  OrderedJson gameai{{"enabled", false}, {"prefix", ""}, {"allowed", OrderedJson::array()}};
  if (c.GameChat) {
    // When the chat AI has no settings for this instance, the disabled default block is kept.
    if (auto s = c.GameChat->SettingsOf(inst)) {
      gameai = {{"enabled", s->Enabled}, {"prefix", s->Prefix}, {"allowed", s->Allowed}};
    }
  }
  out["ai"] = std::move(ai);
  out["gameai"] = std::move(gameai);
  out["local"] = caller.Local;
  return out;
}

namespace {

// The link facts the controls' confirmations compare again.
Result<ops::Facts> linkFacts(const cat& c, const std::string& inst) {
  // The fact joins the link state and session with a space. When either of them changes between
  // preview and run, the compared fact no longer matches.
  auto v = c.Companion->StatusOf(inst);
  if (!v) return companionErr(v.error());
  return ops::Facts{{"伙伴模组的连接", v->link.state + " " + v->link.session}};
}

// all takes precedence over the id. An id that the service does not know still gets a plain
// numbered label, so the preview does not fail on it.
std::string companionLabel(const cat& c, const std::string& inst, int64_t id, bool all) {
  if (all) return "所有伙伴";
  if (auto comp = c.Companion->CompanionByID(inst, id)) {
    return fmt::format("伙伴「{}」（{} 号）", comp->name, id);
  }
  return fmt::format("{} 号伙伴", id);
}

OrderedJson companionIDs(const std::vector<int64_t>& ids) {
  OrderedJson out = OrderedJson::array();
  for (int64_t id : ids) out.push_back(id);
  return out;
}

// The zone schema requires all four members. Corner lengths are capped at three here, and
// companionPatch checks the exact count.
ops::Properties companionSettingsProps() {
  ops::Properties corner;
  ops::Properties zone{
      {"name", String("区域名：1–32 个字母、数字、_、-").Len(1, 32)},
      {"dim", String("维度的完整 ID，如 minecraft:overworld、minecraft:the_nether").Len(3, 100)},
      {"min", Array("一个角的方块坐标 [x, y, z]", Integer("坐标")).MaxLen(3)},
      {"max",
       Array("另一个角的方块坐标 [x, y, z]（谁先谁后都行，包含两端）", Integer("坐标")).MaxLen(3)},
  };
  return {
      {"enabled", Boolean("打开伙伴")},
      {"maxCompanions", Integer("同时最多几个伙伴").Range(1, 16)},
      {"attackDeny",
       Array("attack 不许打的生物种类 ID", String("生物 ID，如 minecraft:villager").Len(1, 100))
           .MaxLen(64)},
      {"denyDefault", Boolean("恢复默认的不许打名单（村民、流浪商人、铁傀儡、雪傀儡、悦灵）")},
      {"zones",
       Array("禁挖区域", Object(std::move(zone), {"name", "dim", "min", "max"})).MaxLen(64)},
  };
}

// The range starts at 1, so the zero default can only mean "not sent". The drop flag appears only
// in the despawn schema.
ops::Properties companionIDProps(bool withDrop) {
  ops::Properties p{
      {"companion", Integer("伙伴的编号（见 companion.status 的 companions）").Range(1, 1000)},
      {"all", Boolean("所有伙伴")},
  };
  if (withDrop) p["drop"] = Boolean("背包里的东西掉在地上");
  return p;
}

}  // namespace

void cat::companionOps() {
  if (!Companion) return;
  // Each run and preview captures this shared reference, which keeps the receiver alive as long as
  // the registry holds the operations.
  auto self = shared_from_this();

  reg->Register(ops::Op{
      .Name = "companion.status",
      .Title = "查看 AI 伙伴",
      .Desc =
          "实例「伙伴」标签的内容：伙伴模组、PlayerEngine、Architectury API 装没装、是什么版本，"
          "好友的客户端要装什么；伙伴的设置（开关、伙伴上限、attack 不许打的生物、禁挖区域）和"
          "模组实际在用的；和伙伴模组的连接；现有的伙伴（位置、血量、状态、当前任务、上次的结果）"
          "；最近的事件。不改任何东西，不联网。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        // This is a read-only operation, so it has no preview. A failed status lookup returns the
        // service's error through companionErr.
        auto v = companionView(*self, c, a->inst);
        if (!v) return v.error();
        return *v;
      },
  });

  reg->Register(ops::Op{
      .Name = "companion.install",
      .Title = "安装 AI 伙伴模组",
      .Desc =
          "把 Tarnhold 内置的伙伴模组装进实例的 mods，再从 Modrinth 下载它依赖的 PlayerEngine 和 "
          "Architectury API（先装实测过的版本、核对大小和 sha512；实测过的下载不到才换成 Modrinth "
          "上符合规则的版本；已经装着、版本在范围内的不动）。换掉旧版本；服务器运行中只能新加、"
          "重启后生效，要替换旧版本得先停服。只支持清单里的加载器和 MC 版本。",
      .Params = withInst({}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // The preview comes entirely from the service's dry run. Noop returns a plan that has
        // facts but no changes.
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto p = self->Companion->PreviewInstall(a->inst);
        if (!p) return companionErr(p.error());
        ops::Plan plan{.Pre = {{"服务器状态", p->Status}, {"mods 里的相关文件", p->Files}}};
        if (p->Noop) {
          plan.Summary = fmt::format("「{}」的伙伴模组和两个依赖都装好了，不用改", a->inst);
          return std::optional<ops::Plan>(std::move(plan));
        }
        std::vector<std::string> names = p->Write;
        names.insert(names.end(), p->Download.begin(), p->Download.end());
        plan.Summary = fmt::format("给「{}」装 AI 伙伴：{}", a->inst, util::Join(names, "、"));
        // The download size is shown in MiB with one decimal. For example, Bytes 5242880 gives "约
        // 5.0 MB".
        if (!p->Download.empty()) {
          plan.Summary += fmt::format("（要从 Modrinth 下载约 {:.1f} MB）",
                                      static_cast<double>(p->Bytes) / 1048576.0);
        }
        if (p->Running) plan.Summary += "；服务器正在运行，重启后生效";
        // Built-in and downloaded files appear as new ("无" before). Older versions to be removed
        // appear as present ("有" before).
        for (const std::string& f : p->Write)
          plan.Changes.push_back({"mods/" + f, "无", "安装（Tarnhold 内置）"});
        for (const std::string& f : p->Download)
          plan.Changes.push_back({"mods/" + f, "无", "从 Modrinth 下载"});
        for (const std::string& f : p->Remove)
          plan.Changes.push_back({"mods/" + f, "有", "删除（旧版本）"});
        return std::optional<ops::Plan>(std::move(plan));
      },
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        // The install is bounded by the request's stop token combined with the ten-minute limit.
        // If the deadline cannot start, the request fails with 503 before any file is touched.
        util::Deadline limit(ctx.stop, kInstallLimit);
        if (!limit.started()) return ops::Wrap(503, limit.started().error());
        auto r = self->Companion->Install(limit.token(), a->inst);
        if (!r) return companionErr(r.error());
        return companion::ToJson(*r);
      },
  });

  reg->Register(ops::Op{
      .Name = "companion.settings.set",
      .Title = "修改 AI 伙伴的设置",
      .Desc =
          "只改传了的字段。enabled：打开伙伴（伙伴模组在 127.0.0.1 上打开控制端口，Tarnhold "
          "写好端口和令牌，服务器开着就去连）或者关掉（伙伴还在游戏里，只是指挥不了）；"
          "maxCompanions：同时最多几个伙伴（1–16）；attackDeny：attack 不许打的生物种类（整体替换，"
          "空数组表示没有额外限制）；denyDefault：恢复默认的不许打名单；zones：禁挖区域（整体替换，"
          "伙伴不拆也不放区域里的方块）。约 2 秒内生效，不用重启。",
      .Params = withInst(companionSettingsProps()),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<companionSettingsArgs>(args);
        if (!a) return a.error();
        auto pp = companionPatch(*a);
        if (!pp) return pp.error();
        const auto& [enabled, p] = *pp;
        // The patch is validated before any lookup, so malformed values fail with 400 even for an
        // unknown instance.
        auto checked = p.Check();
        if (!checked) return ops::Wrap(400, checked.error());
        auto v = self->Companion->StatusOf(a->inst);
        if (!v) return companionErr(v.error());
        // The instance lookup gives the folder whose config file is hashed as the pre-fact. A
        // missing instance yields the 404 from get.
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const companion::Config& now = v->settings.config;
        ops::Plan plan{
            .Pre = {{"伙伴模组的配置文件", fileHash(companion::ConfigPath((*in)->Dir).string())}}};
        // Only values that actually differ from the current configuration become plan changes, so
        // sending the current state yields an empty change list.
        if (enabled && *enabled != now.Enabled) {
          plan.Changes.push_back({"伙伴", companionOnOff(now.Enabled), companionOnOff(*enabled)});
        }
        if (p.MaxCompanions && *p.MaxCompanions != now.MaxCompanions) {
          plan.Changes.push_back(
              {"伙伴上限", std::to_string(now.MaxCompanions), std::to_string(*p.MaxCompanions)});
        }
        // When denyDefault is set, the default list is shown as the new value even if attackDeny
        // was also sent. Otherwise this branch is entered only because attackDeny was sent, so
        // dereferencing it is valid.
        if (p.AttackDeny || p.DenyDefault) {
          const std::string after =
              p.DenyDefault ? util::Join(companion::DefaultAttackDeny(), "、") + "（默认）"
                            : companionJoined(*p.AttackDeny);
          plan.Changes.push_back({"attack 不许打的生物", companionJoined(now.AttackDeny), after});
        }
        if (p.Zones) {
          plan.Changes.push_back({"禁挖区域", companionJoined(zoneNames(now.Zones)),
                                  companionJoined(zoneNames(*p.Zones))});
        }
        plan.Summary = fmt::format("改「{}」的 AI 伙伴设置", a->inst);
        if (plan.Changes.empty()) plan.Summary += "（和现在一样，不用改）";
        return std::optional<ops::Plan>(std::move(plan));
      },
      .Run = [self](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<companionSettingsArgs>(args);
        if (!a) return a.error();
        auto pp = companionPatch(*a);
        if (!pp) return pp.error();
        // The run applies the patch and then answers with the full status view, so the caller sees
        // the settings the service now holds.
        auto v = self->Companion->SetSettings(a->inst, pp->first, pp->second);
        if (!v) return companionErr(v.error());
        auto out = companionView(*self, c, a->inst);
        if (!out) return out.error();
        return *out;
      },
  });

  reg->Register(ops::Op{
      .Name = "companion.spawn",
      .Title = "刷出 AI 伙伴",
      .Desc =
          "刷出一个伙伴（服务器要开着、Tarnhold 连着伙伴模组）。name：名字，1–16 个字，玩家在聊天里"
          "用「@名字」叫它；owner：主人的游戏名（任务通知、跟随和给东西默认找他）；near：出生在这个"
          "在线玩家旁边，不填就在主人旁边（主人不在线就在世界出生点）。",
      .Params = withInst({{"name", String("伙伴的名字").Len(1, 16)},
                          {"owner", String("主人的游戏名").Len(0, 20)},
                          {"near", String("出生在这个在线玩家旁边").Len(0, 20)}},
                         {"name"}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<companionSpawnArgs>(args);
        if (!a) return a.error();
        // The preview trims the name and runs only the service's name check, without the
        // prefix-clash check.
        const std::string name(util::TrimSpace(a->name));
        if (Status s = companion::CheckName(name); !s) return ops::Wrap(400, s.error());
        auto facts = linkFacts(*self, a->inst);
        if (!facts) return facts.error();
        std::string summary = fmt::format("在「{}」刷出伙伴「{}」", a->inst, name);
        if (!a->owner.empty()) summary += "，主人 " + a->owner;
        if (!a->near.empty()) summary += "，出生在 " + a->near + " 旁边";
        return std::optional<ops::Plan>(ops::Plan{.Summary = summary, .Pre = std::move(*facts)});
      },
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<companionSpawnArgs>(args);
        if (!a) return a.error();
        const std::string name(util::TrimSpace(a->name));
        // The run also rejects names that clash with an in-game AI "@" prefix, before the service
        // is asked to spawn.
        if (Status s = checkCompanionName(*self, a->inst, name); !s) return s.error();
        auto comp = self->Companion->Spawn(ctx.stop, a->inst, a->name, a->owner, a->near);
        if (!comp) return companionErr(comp.error());
        return companion::ToJson(*comp);
      },
  });

  // Builds the shared preview for despawn and stop. The flag selects the wording of the error and
  // of the summary.
  auto idPreview = [self](bool despawn) {
    return [self, despawn](const Context&, const Caller&, const Args& args) -> PlanResult {
      auto a = bind<companionIDArgs>(args);
      if (!a) return a.error();
      // Without all, a positive companion id is required. For example, {"inst":"s1"} alone is
      // rejected with 400.
      if (!a->all && a->companion <= 0) {
        return ops::Errorf(400, "{}",
                           despawn ? "要说清楚移除哪个伙伴（companion），或者 all"
                                   : "要说清楚停下哪个伙伴（companion），或者 all");
      }
      auto facts = linkFacts(*self, a->inst);
      if (!facts) return facts.error();
      const std::string label = companionLabel(*self, a->inst, a->companion, a->all);
      // For despawn, the summary states whether the inventory drops or vanishes, following drop
      // (default false, so it vanishes).
      std::string summary =
          despawn ? fmt::format("从「{}」移除{}{}", a->inst, label,
                                a->drop ? "，背包里的东西掉在原地" : "，背包里的东西一起消失")
                  : fmt::format("让「{}」的{}停下手上的任务", a->inst, label);
      return std::optional<ops::Plan>(ops::Plan{.Summary = summary, .Pre = std::move(*facts)});
    };
  };

  reg->Register(ops::Op{
      .Name = "companion.despawn",
      .Title = "移除 AI 伙伴",
      .Desc = "移除一个伙伴（companion 写编号）或者所有伙伴（all）。drop 为 true "
              "时背包里的东西掉在地上，否则一起消失。",
      .Params = withInst(companionIDProps(true)),
      .Level = Level::W,
      .Preview = idPreview(true),
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<companionIDArgs>(args);
        if (!a) return a.error();
        // The service returns the ids it actually removed, and these are listed as "removed".
        auto ids = self->Companion->Despawn(ctx.stop, a->inst, a->companion, a->all, a->drop);
        if (!ids) return companionErr(ids.error());
        return OrderedJson{{"removed", companionIDs(*ids)}};
      },
  });

  reg->Register(ops::Op{
      .Name = "companion.stop",
      .Title = "让 AI 伙伴停下",
      .Desc = "停下一个伙伴（companion 写编号）或者所有伙伴（all）当前的任务。",
      .Params = withInst(companionIDProps(false)),
      .Level = Level::W,
      .Preview = idPreview(false),
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<companionIDArgs>(args);
        if (!a) return a.error();
        // The service returns the ids it stopped, listed as "stopped". It uses the same id and all
        // arguments as despawn, without drop.
        auto ids = self->Companion->StopTasks(ctx.stop, a->inst, a->companion, a->all);
        if (!ids) return companionErr(ids.error());
        return OrderedJson{{"stopped", companionIDs(*ids)}};
      },
  });
}

}  // namespace th::ops::catalog
