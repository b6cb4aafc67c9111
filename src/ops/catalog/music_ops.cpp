// musicOps: the nine music.* operations over the music-sharing service, the service of
// the application (NewMusic) and the mapping of its errors (musicErr).
//
// Each operation binds its arguments, calls one function of the service and returns its
// result. Starting a broadcast and listing or confirming what this computer records
// are for a person at this computer only; the installs and the voice address are writes
// with a preview, so an AI caller gets a proposal.
#include "ops/catalog/music_ops.h"

#include "app/paths.h"
#include "bridge/jar.h"
#include "musicshare/broadcast.h"
#include "musicshare/hooks.h"
#include "musicshare/status.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

// These messages are returned to callers who are not at this computer when they try the LocalOnly
// operations below.
constexpr char kLocalStart[] = "音乐广播录的是这台电脑的声音，只能在这台电脑上开始";
constexpr char kLocalConfirm[] = "整机录音的提醒要在这台电脑上确认";
// Appended to a plan summary when the server is running.
constexpr char kRestartLater[] = "；服务器正在运行，重启后生效";

// Wraps the service's start request so the argument reader fills its fields directly.
struct musicStartArgs {
  musicshare::StartReq r;
};
void FromArgs(ops::ArgReader& in, musicStartArgs* out) {
  in.Get("inst", &out->r.inst)
      .Get("mode", &out->r.mode)
      .Get("pid", &out->r.pid)
      .Get("exe", &out->r.exe)
      .Get("device", &out->r.device);
}

// The optional fields let SetSettings tell an omitted field from a given one, which allows a
// partial update. An empty exclude string is a real value that clears the list.
struct musicSettingsArgs {
  std::string inst;
  std::optional<std::string> exclude;
  std::optional<int> volume;
};
void FromArgs(ops::ArgReader& in, musicSettingsArgs* out) {
  in.Get("inst", &out->inst).Get("exclude", &out->exclude).Get("volume", &out->volume);
}

struct musicInstallArgs {
  std::string inst, variant;
};
void FromArgs(ops::ArgReader& in, musicInstallArgs* out) {
  in.Get("inst", &out->inst).Get("variant", &out->variant);
}

struct voiceHostArgs {
  std::string inst, value;
  bool fromTunnel = false;
};
void FromArgs(ops::ArgReader& in, voiceHostArgs* out) {
  in.Get("inst", &out->inst).Get("value", &out->value).Get("fromTunnel", &out->fromTunnel);
}

// Shows an empty value as a visible placeholder so plan summaries never print blank quotes.
std::string shown(const std::string& v) { return v.empty() ? "（空）" : v; }

// The plan of a bridge installation.
ops::Plan bridgePlan(const std::string& inst, const musicshare::InstallPreview& p) {
  // Pre records the server status and the bridge jars currently in mods: the current file first,
  // then the others.
  ops::Plan plan;
  plan.Pre["服务器状态"] = p.Status;
  std::vector<std::string> ours;
  if (!p.Current.file.empty()) ours.push_back(p.Current.file);
  ours.insert(ours.end(), p.Current.others.begin(), p.Current.others.end());
  plan.Pre["mods 里的桥接模组"] = util::Join(ours, "、");
  // In a Noop the right jar is already installed, so the plan has a summary and no Changes.
  if (p.Noop) {
    plan.Summary = fmt::format("「{}」已经装着桥接模组 {}，只检查一遍它的配置", inst, p.File);
    return plan;
  }
  plan.Summary = fmt::format("给「{}」装桥接模组 {}（Tarnhold 内置的 {} 版），写好它的配置", inst,
                             p.File, bridge::kModVersion);
  if (p.Running) plan.Summary += kRestartLater;
  // An install row appears only when the target jar name differs from the current one. Each jar in
  // Remove adds a delete row.
  if (p.File != p.Current.file) plan.Changes.push_back({"mods/" + p.File, "无", "安装"});
  for (const std::string& name : p.Remove) plan.Changes.push_back({"mods/" + name, "有", "删除"});
  return plan;
}

// Maps a bare Status to the JSON string "ok", or to the error passed through musicErr.
Output musicOk(const Status& s) {
  if (!s) return musicErr(s.error());
  return OrderedJson("ok");
}

}  // namespace

th::Error musicErr(const th::Error& err) {
  // The service's errors already carry their code and cause; the registry reads both.
  return err;
}

// The returned callback records an automatic stop in the registry as a local schedule caller. It
// logs the music.stop arguments, an error only when failed is set, and a zero duration.
MusicAutoStop musicAutoStop(ops::Registry* reg) {
  return [reg](const std::string& inst, const std::string& reason, bool failed) {
    Caller caller{.Source = std::string(kSourceSchedule), .Actor = "自动停止", .Local = true};
    std::optional<th::Error> err;
    if (failed) err = th::Error(reason);
    reg->Record(caller, "music.stop", util::Dump(OrderedJson{{"inst", inst}, {"reason", reason}}),
                err, std::chrono::nanoseconds(0));
  };
}

// The deps point the service at the instance and tunnel managers and at <data dir>/data/music.
// adjust runs last, so it can replace any of these defaults.
std::shared_ptr<musicshare::Service> NewMusic(
    inst::Manager& mgr, tunnel::Manager& tun, MusicAutoStop onAutoStop,
    const std::function<void(musicshare::Deps&)>& adjust) {
  musicshare::Deps deps{
      .instances = std::make_shared<musicshare::managerInstances>(mgr),
      .tunnels = std::make_shared<musicshare::managerTunnels>(tun),
      .Dir = (std::filesystem::path(app::DataDir()) / "data" / "music").string(),
      .OnAutoStop = std::move(onAutoStop),
  };
  if (adjust) adjust(deps);
  return musicshare::New(std::move(deps));
}

// Without a music service, no music.* operation is registered at all.
void cat::musicOps() {
  std::shared_ptr<musicshare::Service> svc = Music;
  if (!svc) return;

  reg->Register(ops::Op{
      .Name = "music.status",
      .Title = "查看音乐共享",
      .Desc =
          "实例「音乐共享」页的内容：核心支不支持、SVC 和桥接模组装没装、语音端口、远程语音隧道和 "
          "voice_host、谁连上了语音（谁没装 SVC、谁的版本不兼容）、这台电脑能怎么录、正在不在广播、"
          "上一次广播怎么结束的、发给好友的说明。不改任何东西。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [svc](const Context&, const Caller& c, const Args& args) -> Output {
        // local comes from the caller, so the view tells whether the person asking is at this
        // computer.
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto st = musicshare::StatusOf(*svc, a->inst);
        if (!st) return musicErr(st.error());
        st->local = c.Local;
        return musicshare::ToJson(*st);
      },
  });
  // This is LocalOnly and NoLog: it lists programs on this computer and is never recorded in the
  // log.
  reg->Register(ops::Op{
      .Name = "music.sources",
      .Title = "列出音源",
      .Desc = "这台电脑上正在用声音的程序（带当时的电平）和播放设备，开始广播前选音源用。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalStart,
      .NoLog = true,
      .Run = [svc](const Context&, const Caller&, const Args&) -> Output {
        return musicshare::ToJson(svc->Sources());
      },
  });
  reg->Register(ops::Op{
      .Name = "music.start",
      .Title = "开始音乐广播",
      .Desc =
          "录这台电脑上一个程序的声音（需要 PulseAudio 或 PipeWire）或整机的声音，经桥接模组和 SVC "
          "播给服务器里的玩家。同一时间只能有一个广播；整机录音要先确认过提醒（music.system."
          "confirm）。",
      .Params = withInst(
          {
              {"mode",
               ops::String("采集方式：process 只录一个程序（需要 PulseAudio 或 PipeWire），system "
                           "整机录音")
                   .OneOf({"process", "system"})},
              {"pid", ops::Integer("只录一个程序时：它的进程号（见 music.sources）")
                          .Range(0, 4294967295.0)},
              {"exe",
               ops::String("只录一个程序时：程序名（只用来显示，下次默认选它）").Len(0, 260)},
              {"device",
               ops::String("整机录音时：播放设备的 ID（见 music.sources）；不填用上次选的，"
                           "没选过用系统默认")
                   .Len(0, 512)},
          },
          {"mode"}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalStart,
      .Run = [svc](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<musicStartArgs>(args);
        if (!a) return a.error();
        auto v = musicshare::Start(*svc, a->r);
        if (!v) return musicErr(v.error());
        return musicshare::ToJson(*v);
      },
  });
  // Unlike start, stop is not LocalOnly, so a caller elsewhere can end a broadcast.
  reg->Register(ops::Op{
      .Name = "music.stop",
      .Title = "停止音乐广播",
      .Desc = "停止给这个实例的广播：通知桥接模组放完缓冲里的一点点就停，停掉采集。",
      .Params = withInst({}),
      .Level = Level::H,
      .Run = [svc](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        return musicOk(musicshare::Stop(*svc, a->inst));
      },
  });
  reg->Register(ops::Op{
      .Name = "music.settings.set",
      .Title = "修改音乐共享设置",
      .Desc =
          "只改传了的字段。exclude：我在游戏里的名字（几个名字用逗号隔开，空串清掉），写进桥接模组"
          "的"
          "配置，这些人不会再收到一份音乐（自己已经在听原声），2 秒内生效；volume：广播的音量，正在"
          "广播时立刻生效。",
      .Params = withInst({
          {"exclude", ops::String("我在游戏里的名字（不把音乐发给这些人）").Len(0, 400)},
          {"volume", ops::Integer("音量（%），100 为原样").Range(0, 200)},
      }),
      .Level = Level::H,
      .Run = [svc](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<musicSettingsArgs>(args);
        if (!a) return a.error();
        return musicOk(svc->SetSettings(a->inst, a->exclude, a->volume));
      },
  });
  reg->Register(ops::Op{
      .Name = "music.system.confirm",
      .Title = "确认整机录音",
      .Desc =
          "确认过「这台电脑只能录整机的声音：游戏声音、语音聊天也会一起播出去」，每台电脑一次。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalConfirm,
      .Run = [svc](const Context&, const Caller&, const Args&) -> Output {
        return musicOk(svc->ConfirmSystem());
      },
  });
  // The preview and the run bind the same arguments. The service builds the preview, and
  // bridgePlan turns it into the confirmation plan.
  reg->Register(ops::Op{
      .Name = "music.bridge.install",
      .Title = "安装音乐桥接模组",
      .Desc =
          "把 Tarnhold 内置的桥接模组装进实例的 "
          "mods，删掉别的版本，写好它的配置（打开共享、端口、令牌）。"
          "要先装好 Simple Voice Chat；服务器运行中装的，重启后生效，运行中不能替换已经装着的。",
      .Params = withInst(
          {{"variant", ops::String("加载方式：main 默认；javafml 备用（默认的在服务器上没被 SVC "
                                   "加载时换这个）")
                           .OneOf({"", "main", "javafml"})}}),
      .Level = Level::W,
      .Preview = [svc](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<musicInstallArgs>(args);
        if (!a) return a.error();
        auto p = svc->PreviewInstall(a->inst, a->variant);
        if (!p) return musicErr(p.error());
        return std::optional<ops::Plan>(bridgePlan(a->inst, *p));
      },
      .Run = [svc](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<musicInstallArgs>(args);
        if (!a) return a.error();
        auto r = svc->InstallBridge(a->inst, a->variant);
        if (!r) return musicErr(r.error());
        return musicshare::ToJson(*r);
      },
  });
  reg->Register(ops::Op{
      .Name = "music.svc.install",
      .Title = "安装 Simple Voice Chat",
      .Desc = "从 Modrinth 下载 Simple Voice "
              "Chat（简单语音聊天，音乐共享靠它把音乐推给玩家，桥接模组也离不开它）"
              "装进实例的 mods（要联网）：按服务器的加载器和 MC 版本取最新的正式版，核对 "
              "SHA-1、确认 jar 里是 "
              "SVC 才装。mods 里已经有 SVC 时不装；服务器运行中装的，重启后生效。",
      .Params = withInst({}),
      .Level = Level::W,
      .Preview = [svc](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto p = svc->PreviewSVC(a->inst);
        if (!p) return musicErr(p.error());
        ops::Plan plan{.Summary = fmt::format(
                           "给「{}」从 Modrinth 安装 Simple Voice Chat（{} {} 版里最新的正式版）",
                           a->inst, p->Loader, p->MC)};
        if (p->Running) plan.Summary += kRestartLater;
        plan.Pre["mods 里的 SVC"] = "无";
        plan.Pre["服务器状态"] = p->Status;
        plan.Changes.push_back({"mods/（Simple Voice Chat）", "无", "从 Modrinth 下载安装"});
        return std::optional<ops::Plan>(std::move(plan));
      },
      .Run = [svc](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        // The stop token is passed along so a cancelled operation can end the download.
        auto r = svc->InstallSVC(ctx.stop, a->inst);
        if (!r) return musicErr(r.error());
        return musicshare::ToJson(*r);
      },
  });
  // Captured only by the voice_host preview, which needs the instance to show its status.
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "music.voicehost.set",
      .Title = "修改语音地址（voice_host）",
      .Desc = "改 SVC 配置里的 "
              "voice_host（远程好友连语音用的地址），只改这一行，改前备份。fromTunnel 为 true "
              "时用语音隧道的公网地址（以后隧道地址变了也会跟着改）；否则用 "
              "value（手动填的，Tarnhold 不会自动"
              "覆盖；空串清掉，只有局域网好友时不需要）。SVC 只在启动时读，运行中改的重启后生效。",
      .Params = withInst({
          {"value",
           ops::String("语音地址，如 voice.example.com:12345；fromTunnel 时不用填").Len(0, 300)},
          {"fromTunnel", ops::Boolean("用语音隧道的公网地址")},
      }),
      .Level = Level::W,
      .Preview = [svc, self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<voiceHostArgs>(args);
        if (!a) return a.error();
        auto p = svc->VoiceHostPlan(a->inst, a->value, a->fromTunnel);
        if (!p) return musicErr(p.error());
        // An error from the instance lookup is returned as is, without passing through musicErr.
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const musicshare::VoiceHostChange& c = p->first;
        ops::Plan plan;
        plan.Pre["SVC 的配置文件"] = p->second;
        plan.Pre["服务器状态"] = (*in)->Status();
        plan.Pre["要写的地址"] = c.after;
        // When the address would not change, the plan carries only the summary and no Changes.
        if (c.changed) {
          plan.Summary = fmt::format("把「{}」的 voice_host 从「{}」改成「{}」", a->inst,
                                     shown(c.before), shown(c.after));
          if (c.restart) plan.Summary += kRestartLater;
          plan.Changes.push_back({"voice_host", shown(c.before), shown(c.after)});
        } else {
          plan.Summary =
              fmt::format("「{}」的 voice_host 已经是「{}」，不用改", a->inst, shown(c.after));
        }
        return std::optional<ops::Plan>(std::move(plan));
      },
      .Run = [svc](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<voiceHostArgs>(args);
        if (!a) return a.error();
        auto r = svc->SetVoiceHost(a->inst, a->value, a->fromTunnel);
        if (!r) return musicErr(r.error());
        return musicshare::ToJson(*r);
      },
  });
}

}  // namespace th::ops::catalog
