// The crash restart: a run that ended without a stop request is started again after a
// growing delay, at most three times in a row.
#include <fmt/format.h>

#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/port.h"
#include "procutil/console.h"

namespace th::inst {

namespace {

constexpr int64_t kCrashTries = 3;

}  // namespace

void Manager::crashRestart(const std::shared_ptr<Instance>& in, int64_t run_gen,
                           std::stop_token stop) {
  int64_t n = 0;
  {
    std::lock_guard lock(in->procMu);
    if (in->runGen != run_gen) return;  // a newer run exists
    if (options_.clock->Now() - in->startedAt > options_.crash_reset) in->crashCount = 0;
    n = ++in->crashCount;
  }
  if (n > kCrashTries) {
    in->Console->Append("[Tarnhold] ⚠ 连续崩溃 3 次，已停止自动重启。请检查上方日志排查原因。");
    return;
  }
  auto delay = options_.crash_delays[n - 1];
  in->Console->Append(fmt::format("[Tarnhold] 检测到服务器异常退出，{} 后自动重启（第 {}/3 次）...",
                                  durationText(delay), n));
  if (!pause(delay, stop)) return;

  // Someone started the server (or it is starting) meanwhile: that run wins.
  auto superseded = [&] {
    std::lock_guard lock(in->procMu);
    return in->runGen != run_gen || !(in->state.empty() || in->state == "stopped");
  };
  if (superseded()) return;
  waitPortFree(*in);
  // A backup being written ends before the start, and no other begins until it.
  LifecycleHold hold(this, in->Name);
  (void)waitBackups(in->Name, stop);
  if (stop.stop_requested() || superseded()) return;

  auto started = std::chrono::steady_clock::now();
  Status st = Start(in->Name);
  auto took = std::chrono::steady_clock::now() - started;
  if (!st) {
    std::string line = "[Tarnhold] 自动重启失败: " + st.error().message();
    if (IsPortBusy(st.error())) line += "。不再自动重试，端口放开以后请手动启动";
    in->Console->Append(line);
  }
  noteAuto(AutoAction{.Op = "instance.start",
                      .Actor = "崩溃自动重启",
                      .Args = Json{{"inst", in->Name}, {"attempt", n}},
                      .Err = st ? std::nullopt : std::optional<Error>(st.error()),
                      .Dur = took});
}

}  // namespace th::inst
