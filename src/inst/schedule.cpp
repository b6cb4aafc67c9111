// The policies of an instance (crash restart and daily schedules), the scheduler thread
// that fires the schedules at their local time of day, and the run of one schedule.
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "inst/backup.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/port.h"
#include "inst/run_threads.h"
#include "inst/runes.h"
#include "procutil/console.h"
#include "util/deadline.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::inst {

namespace {

constexpr std::string_view kScheduleActor = "定时任务";

bool KnownType(std::string_view type) {
  return type == "restart" || type == "command" || type == "backup";
}

// The decimal value of a run of ASCII digits (capped well above any valid hour or
// minute), or -1 when the text is empty or holds anything else.
int Digits(std::string_view s) {
  if (s.empty()) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = std::min(v * 10 + (c - '0'), 1000);
  }
  return v;
}

std::optional<Error> ErrOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

std::pair<std::string, bool> normHHMM(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return {"", false};
  int h = Digits(t.substr(0, colon));
  int m = Digits(t.substr(colon + 1));
  if (h < 0 || h > 23 || m < 0 || m > 59) return {"", false};
  return {fmt::format("{:02d}:{:02d}", h, m), true};
}

Status Manager::UpdatePolicies(std::string_view name, bool crash_restart,
                               std::vector<Schedule> schedules) {
  auto got = Get(name);
  if (!got) return got.error();
  Instance& in = **got;
  for (auto& s : schedules) {
    if (!KnownType(s.Type)) return Errorf("未知任务类型: {}", s.Type);
    auto [at, ok] = normHHMM(s.At);
    if (!ok) return Errorf("时间格式应为 HH:MM: {}", s.At);
    s.At = std::move(at);
    if (s.Type != "command") continue;
    if (s.Args.empty()) return Error("定时命令不能为空");
    // One schedule is one console command: a line feed would smuggle in a second one.
    if (runes::HasControl(s.Args)) {
      return Error("定时命令里不能有换行、回车这类控制字符，一次只能执行一条命令");
    }
  }
  std::lock_guard lock(in.procMu);
  Settings next = in;  // swapped in only once saved
  next.Policies.CrashRestart = crash_restart;
  next.Policies.Schedules = std::move(schedules);
  if (Status s = saveSettings(next, in.Dir); !s) return s;
  in.Policies = std::move(next.Policies);
  return Ok();
}

bool Manager::pause(std::chrono::milliseconds d, std::stop_token stop) {
  return util::SleepFor(std::move(stop), d);
}

void Manager::startScheduler() {
  auto started = util::StartJThread([this](std::stop_token stop) { runScheduler(stop); });
  if (!started) {
    // The manager serves without it; the schedules do not run until the next start.
    util::Logf("定时任务没有启动，下次启动程序前不会执行：{}", started.error().message());
    return;
  }
  scheduler_ = std::move(*started);
}

void Manager::runScheduler(std::stop_token stop) {
  // Schedule key ("name|index|type") → the local date and minute of its last firing.
  // Only this thread touches it.
  std::map<std::string, std::string> fired;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + options_.schedule_tick;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // A tick that falls behind (a stalled process) is dropped, not made up.
    auto now_steady = std::chrono::steady_clock::now();
    while (next <= now_steady) next += options_.schedule_tick;

    util::SysTime now = options_.clock->Now();
    std::string hhmm = util::FormatLocal(now, "%H:%M");
    std::string minute = util::FormatLocal(now, "%Y-%m-%d %H:%M");
    for (const auto& in : List()) {
      std::vector<Schedule> list = in->PoliciesSnapshot().Schedules;
      for (size_t i = 0; i < list.size(); ++i) {
        auto [at, ok] = normHHMM(list[i].At);
        if (!ok || at != hhmm) continue;
        std::string key = fmt::format("{}|{}|{}", in->Name, i, list[i].Type);
        std::string& last = fired[key];
        if (last == minute) continue;
        last = minute;
        Status started =
            runs_->Spawn([this, in, s = list[i]](std::stop_token st) { execSchedule(in, s, st); });
        if (!started) {
          in->Console->Append("[Tarnhold] 定时任务没有执行: " + started.error().message());
        }
      }
    }
  }
}

void Manager::execSchedule(const std::shared_ptr<Instance>& in, const Schedule& s,
                           std::stop_token stop) {
  auto started = std::chrono::steady_clock::now();
  auto report = [&](std::string op, Json args, std::optional<Error> err) {
    args["inst"] = in->Name;
    args["at"] = s.At;
    noteAuto(AutoAction{.Op = std::move(op),
                        .Actor = std::string(kScheduleActor),
                        .Args = std::move(args),
                        .Err = std::move(err),
                        .Dur = std::chrono::steady_clock::now() - started});
  };

  if (s.Type == "backup") {
    auto made = CreateBackup(in->Name, "定时");
    if (made) {
      in->Console->Append("[Tarnhold] 定时备份完成");
      report("instance.backup.create", Json{{"label", "定时"}}, std::nullopt);
    } else {
      in->Console->Append("[Tarnhold] 定时备份失败: " + made.error().message());
      report("instance.backup.create", Json{{"label", "定时"}}, made.error());
    }
    return;
  }
  if (s.Type == "command") {
    if (in->Status() != "running") return;
    Status sent = CommandEcho(in->Name, s.Args, "");
    report("instance.command", Json{{"cmd", s.Args}}, ErrOf(sent));
    return;
  }
  if (s.Type != "restart" || in->Status() != "running") return;

  // From the first warning to the start, backups of the server wait; one being written
  // ends before the stop.
  LifecycleHold hold(this, in->Name);
  in->Console->Append("[Tarnhold] 定时重启：60 秒后重启服务器");
  (void)Command(in->Name, "say §c服务器将在 60 秒后定时重启，请注意安全下线！");
  if (!pause(options_.restart_warn_first, stop)) return;
  (void)Command(in->Name, "say §c10 秒后重启！");
  if (!pause(options_.restart_warn_last, stop)) return;
  if (!waitBackups(in->Name, stop) && stop.stop_requested()) return;

  if (Status st = Stop(in->Name); !st) {
    report("instance.restart", Json::object(), st.error());
    return;
  }
  bool stopped = false;
  for (int i = 0; i < options_.restart_stop_tries && !stopped; ++i) {
    if (!pause(options_.restart_stop_step, stop)) return;
    stopped = in->Status() == "stopped";
  }
  if (!stopped) {
    report("instance.restart", Json::object(), Error("等了 40 秒服务器还没停下来，没有重新启动"));
    return;
  }
  waitPortFree(*in);
  Status st = Start(in->Name);
  if (!st) {
    std::string line = "[Tarnhold] 定时重启失败: " + st.error().message();
    if (IsPortBusy(st.error())) line += "。不再自动重试，端口放开以后请手动启动";
    in->Console->Append(line);
  }
  report("instance.restart", Json::object(), ErrOf(st));
}

}  // namespace th::inst
