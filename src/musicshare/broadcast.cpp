// Start, the stop routine, Stop, Shutdown and the live view of a broadcast.
#include "musicshare/broadcast.h"

#include "bridge/jar.h"
#include "musicshare/checks.h"
#include "musicshare/pump.h"
#include "platform/port_owners.h"
#include "util/thread_start.h"

namespace th::musicshare {

namespace {

// Drives a broadcast's life over Service state guarded by s.mu. Start claims the slot through
// `starting`, builds the broadcast, publishes it as s.cur, then launches detached pump and
// supervise threads that hold shared_ptr copies. Every end goes through stop, whether it comes
// from Stop, Shutdown, the supervisor or a failed launch. stop tears down once and writes s.last.
// servicesMu guards the process-wide list of weak pointers that ShutdownAll walks.
std::mutex servicesMu;
std::vector<std::weak_ptr<Service>> services;  // guarded by servicesMu

// Clears `starting` on every way out of Start.
class startingGuard {
 public:
  explicit startingGuard(Service& s) : s_(s) {}
  ~startingGuard() {
    // Takes s.mu because Start reads and sets `starting` under it.
    std::lock_guard lock(s_.mu);
    s_.starting = false;
  }

 private:
  Service& s_;
};

std::string modeName(int mode) { return mode == music::ModeProcess ? "process" : "system"; }

}  // namespace

OrderedJson ToJson(const StartReq& r) {
  return OrderedJson{
      {"inst", r.inst}, {"mode", r.mode}, {"pid", r.pid}, {"exe", r.exe}, {"device", r.device}};
}

OrderedJson ToJson(const BroadcastView& v) {
  OrderedJson j{{"inst", v.inst},
                {"phase", v.phase},
                {"since", util::FormatRFC3339(v.since)},
                {"mode", v.mode},
                {"source", v.source},
                {"volume", v.volume},
                {"listeners", v.listeners},
                {"buffered", v.buffered},
                {"rttMs", v.rttMs},
                {"sent", v.sent},
                {"dropped", v.dropped},
                {"silent", v.silent},
                {"modDropped", v.modDropped},
                {"underruns", v.underruns}};
  // These keys appear only when they hold something, so a typical live view has none of them.
  if (!v.lastError.empty()) j["lastError"] = v.lastError;
  if (v.busy) j["busy"] = true;
  if (!v.warning.empty()) j["warning"] = v.warning;
  if (!v.input.empty()) j["input"] = v.input;
  return j;
}

OrderedJson ToJson(const EndView& v) {
  return OrderedJson{{"reason", v.reason}, {"at", util::FormatRFC3339(v.at)}, {"error", v.error}};
}

Result<BroadcastView> Start(Service& s, const StartReq& req) {
  // 1-3: one broadcast at a time; copy out what the checks need.
  std::string device;
  bool confirmed = false, svcMark = false, bridgeMark = false;
  int volume = 100;
  {
    std::lock_guard lock(s.mu);
    if (s.cur && s.cur->inst == req.inst) return errorf(409, "已经在给「{}」广播了", req.inst);
    if (s.cur) {
      return errorf(409, "正在给「{}」广播。同一时间只能有一个。先停掉正在进行的。", s.cur->inst);
    }
    // `starting` covers the window between this check and s.cur being set below, so two concurrent
    // Starts cannot both pass.
    if (s.starting) return errorf(409, "正在开始广播，请稍候");
    s.starting = true;
    // Settings are copied under the lock so the slower checks below run without holding s.mu.
    device = s.set.Device;
    confirmed = s.set.SystemConfirmed;
    if (auto it = s.restart.find(req.inst); it != s.restart.end()) {
      svcMark = it->second.contains(kMarkSVC);
      bridgeMark = it->second.contains(kMarkBridge);
    }
    volume = s.set.volume(req.inst);
  }
  // Every return from here on clears the flag. On success s.cur is already set by then, so a later
  // Start is refused by s.cur instead.
  startingGuard clearStarting(s);

  // 4-11: the server and what it needs installed.
  auto info = s.d.instances->Info(req.inst);
  if (!info) return withCode(404, info.error());
  if (auto [ok, why] = supportOf(info->Core, info->MC); !ok) return errorf(400, "{}", why);
  if (info->Status != "running")
    return errorf(400, "服务器没在运行：先开服，等它启动完成再开始广播");
  const std::filesystem::path dir = info->Dir;
  auto jar = bridge::InspectJar(dir / "mods");
  if (!jar) return errorf(500, "读取 mods 文件夹失败：{}", jar.error().message());
  if (jar->file.empty()) return errorf(400, "还没装桥接模组：先在检查清单里安装，然后重启服务器");
  if (svcMark) return errorf(400, "Simple Voice Chat 装好以后还没重启服务器：重启后才能广播");
  if (bridgeMark) return errorf(400, "桥接模组装好以后还没重启服务器：重启后才能广播");
  if (!s.detectSVC(dir).installed) {
    return errorf(400, "mods 里没有 Simple Voice Chat：音乐要靠它推给玩家");
  }

  // 12-13: the capture's options.
  music::Options opts;
  if (req.mode == "system") {
    // System mode needs ConfirmSystem first. The shared fixed Error is returned with 409 so
    // callers can recognise it by identity.
    if (!confirmed) return withCode(409, ErrSystemNotConfirmed);
    opts.Mode = music::ModeSystem;
    // An explicit device wins; otherwise the saved one is used, which may itself be empty.
    opts.Device = req.device.empty() ? device : req.device;
  } else if (req.mode == "process") {
    if (req.pid == 0) return errorf(400, "先在列表里选一个正在出声的程序");
    opts.Mode = music::ModeProcess;
    opts.PID = req.pid;
  } else {
    return errorf(400, "采集方式只能是 process（只录一个程序）或 system（整机录音）");
  }
  opts.Queue = 50;

  // 14-15: the bridge's configuration; a rewritten file needs a moment to be read.
  auto ensured = bridge::EnsureConfig(dir, std::nullopt, s.portsInUse(req.inst));
  if (!ensured) return errorf(500, "写桥接模组的配置失败：{}", ensured.error().message());
  bridge::SteadyTime notBefore{};
  // A default-constructed notBefore is the clock's epoch, already past, so an unchanged file adds
  // no wait.
  if (ensured->changed) notBefore = std::chrono::steady_clock::now() + s.d.settle;

  // 16: the capture.
  auto cap = s.d.StartCapture(opts);
  if (!cap) {
    if (opts.Mode == music::ModeProcess) {
      return errorf(400, "只录这个程序没成功：{}。可以换一个程序试试，或者在高级选项里改用整机录音",
                    cap.error().message());
    }
    return errorf(400, "整机录音没成功：{}", cap.error().message());
  }

  auto b = std::make_shared<broadcast>();
  const music::StreamInfo stream = (*cap)->Info();
  b->s = &s;
  b->inst = req.inst;
  b->mode = opts.Mode;
  b->since = std::chrono::system_clock::now();
  b->cap = std::move(*cap);
  b->input = stream.Input;
  std::string label;
  if (opts.Mode == music::ModeProcess) {
    // For example, exe "player.exe" with pid 4120 gives the source "player.exe（PID 4120）". An
    // empty exe falls back to a generic label.
    label = req.exe.empty() ? "程序" : req.exe;
    b->source = fmt::format("{}（PID {}）", label, req.pid);
  } else {
    b->source =
        "整机声音：" + (stream.Device.empty() ? std::string("默认播放设备") : stream.Device);
    b->warning =
        "整机录音会把游戏声音、语音聊天等一起录进去；主机自己也在这台电脑上玩时，别人说话会被再广播"
        "一遍，形成回声。";
    label = "整机声音";
  }
  b->volume = volume;

  bridge::Options link{.Dir = dir, .Name = "Tarnhold：" + label, .NotBefore = notBefore};
  // Both callbacks capture the Service by reference and the instance name by value, so the Service
  // must outlive the link.
  link.Logf = [&s, inst = req.inst](const std::string& line) { s.logLine(inst, line); };
  link.CheckPort = [&s, inst = req.inst](int port) {
    auto info = s.d.instances->Info(inst);
    return platform::tokenPortCheck(port, info ? info->PID : 0);
  };
  if (s.d.clientOpts) s.d.clientOpts(link);
  b->cli = bridge::Client::Start(std::move(link));

  {
    std::lock_guard lock(s.mu);
    // Publishing s.cur and clearing this instance's previous end view happen in one locked step,
    // before any thread starts.
    s.cur = b;
    s.last.erase(req.inst);
    instSettings& is = s.set.Instances[req.inst];
    is.Mode = req.mode;
    if (!req.exe.empty()) is.Exe = req.exe;
    if (req.mode == "system" && !req.device.empty()) s.set.Device = req.device;
    (void)s.saveSettingsLocked();  // the broadcast runs even when the file cannot be written
  }
  s.log(req.inst, "开始广播：{}", b->source);

  // Without its pump or its supervisor the broadcast ends as it would by itself, and the
  // start fails.
  auto failed = [&](const Error& cause) -> Result<BroadcastView> {
    const std::string why = "没能开始广播：" + cause.message();
    // The broadcast is already s.cur here, so a launch failure is torn down through stop like any
    // other end. It is recorded in s.last as failed and reported to OnAutoStop.
    stop(*b, why, endFailed);
    return withCode(503, Error::Wrap(why, cause));
  };
  if (Status pumping = util::StartDetached([b] { pump(*b); }); !pumping) {
    // stop waits on pumped, and with no pump thread nothing else would ever close it.
    b->pumped.Close();  // nothing was pumped
    return failed(pumping.error());
  }
  if (Status supervising = util::StartDetached([b] { supervise(*b); }); !supervising) {
    return failed(supervising.error());
  }
  return view(*b);
}

void pump(broadcast& b) {
  pumpFrames(b.cap->Frames(), b.volume, b.silent,
             [&b](std::span<const int16_t> samples) { b.cli->Send(samples); });
  b.pumped.Close();
}

void supervise(broadcast& b) {
  using clock = std::chrono::steady_clock;
  // The signals have no common wait: look at them often, at the instance every tick.
  const auto poll = std::min<std::chrono::milliseconds>(b.s->d.tick, std::chrono::milliseconds(50));
  auto nextTick = clock::now() + b.s->d.tick;
  const std::stop_token linkDone = b.cli->Done();
  while (true) {
    // stopc is closed first thing in stop, so a supervisor woken by another end returns without
    // stopping again.
    if (b.stopc.WaitFor(poll)) return;
    if (b.pumped.Closed()) {
      Status err = b.cap->Err();
      // A failing Err means the capture ended with an error: a process exit is a normal end, and
      // anything else is a failure. A clean Err after the pump finished still counts as a failure.
      if (!err) {
        if (err.error().Is(music::ErrProcessExited)) {
          stop(b, "音乐软件退出了", endNormal);
        } else {
          stop(b, "采集出错：" + err.error().message(), endFailed);
        }
      } else {
        stop(b, "采集停了", endFailed);
      }
      return;
    }
    if (linkDone.stop_requested()) {
      std::optional<Error> err = b.cli->Err();
      stop(b, "连不上桥接模组：" + (err ? err->message() : std::string("未知原因")), endFailed);
      return;
    }
    if (clock::now() < nextTick) continue;
    nextTick = clock::now() + b.s->d.tick;
    auto info = b.s->d.instances->Info(b.inst);
    if (!info) {
      stop(b, "服务器已不存在", endNormal);
      return;
    }
    // Only "running" keeps the broadcast; any other status ends it normally, with "stopping" given
    // its own reason.
    if (info->Status == "running") continue;
    stop(b, info->Status == "stopping" ? "服务器正在停止" : "服务器已停止", endNormal);
    return;
  }
}

void stop(broadcast& b, const std::string& reason, endKind kind) {
  // The first caller does the teardown. The supervisor is told to exit first, then the link and
  // capture are stopped. The pump is waited for before s.cur and s.last change, so once the end is
  // visible the pump thread has finished.
  std::call_once(b.stopOnce, [&] {
    Service& s = *b.s;
    b.stopc.Close();
    b.cli->Stop(reason);
    (void)b.cap->Stop();
    b.pumped.Wait();
    {
      std::lock_guard lock(s.mu);
      // Cleared only if s.cur still points at this broadcast.
      if (s.cur.get() == &b) s.cur.reset();
      s.last[b.inst] = EndView{
          .reason = reason, .at = std::chrono::system_clock::now(), .error = kind == endFailed};
    }
    s.log(b.inst, "停止广播（{}）", reason);
    // User stops never reach OnAutoStop; its last argument marks failures.
    if (kind != endByUser && s.d.OnAutoStop) s.d.OnAutoStop(b.inst, reason, kind == endFailed);
    b.done.Close();
  });
  b.done.Wait();
}

BroadcastView view(const broadcast& b) {
  const bridge::State st = b.cli->State();
  BroadcastView v{.inst = b.inst,
                  .phase = st.Phase == bridge::kStopped ? std::string(bridge::kRetrying) : st.Phase,
                  .since = b.since,
                  .mode = modeName(b.mode),
                  .source = b.source,
                  .volume = b.volume.load(),
                  .rttMs = st.RTTMs,
                  .sent = st.Sent,
                  .dropped = st.Dropped,
                  .silent = b.silent.load(),
                  .lastError = st.LastError,
                  .busy = st.Busy,
                  .warning = b.warning,
                  .input = b.input};
  // The mod's counters and an empty lastError appear only while live; otherwise listeners stays
  // -1.
  if (v.phase == bridge::kLive) {
    v.lastError.clear();
    if (st.Status) {
      v.listeners = st.Status->Listeners;
      v.buffered = st.Status->Buffered;
      v.modDropped = st.Status->Dropped;
      v.underruns = st.Status->Underruns;
    }
  }
  return v;
}

Status Stop(Service& s, const std::string& inst) {
  // s.cur is copied under the lock and stop runs without it, because stop itself takes s.mu.
  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s.mu);
    b = s.cur;
  }
  // A broadcast running for another instance is refused the same way as no broadcast at all.
  if (!b || b->inst != inst) return errorf(400, "没在给「{}」广播", inst);
  stop(*b, "用户停止", endByUser);
  return {};
}

void Shutdown(Service& s, const std::string& reason) {
  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s.mu);
    b = s.cur;
  }
  if (b) stop(*b, reason, endNormal);
}

void registerForShutdown(const std::shared_ptr<Service>& s) {
  std::lock_guard lock(servicesMu);
  // Expired entries are pruned on each registration so dead services do not pile up.
  std::erase_if(services, [](const std::weak_ptr<Service>& w) { return w.expired(); });
  services.push_back(s);
}

void ShutdownAll(const std::string& reason) {
  // The list is copied so Shutdown, which waits for teardown, runs without holding servicesMu.
  std::vector<std::weak_ptr<Service>> all;
  {
    std::lock_guard lock(servicesMu);
    all = services;
  }
  for (const auto& w : all) {
    if (auto s = w.lock()) Shutdown(*s, reason);
  }
}

}  // namespace th::musicshare
