// Starting, stopping, killing and restarting a server's Java process, console commands,
// and the stop of every server at exit. The output pump is in output_pump.cpp, the stop
// watcher in stop_watch.cpp.
#include "inst/lifecycle.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "events/bus.h"
#include "events/event.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/port.h"
#include "inst/restore_staging.h"
#include "inst/run_threads.h"
#include "inst/runes.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "procutil/procutil.h"
#include "util/fixed_text.h"
#include "util/log.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

const RE2& StopLinePattern() {
  static const RE2 re(R"(\]: (?:\[[^\[\]<>]+: )?Stopping the server\]?\s*$)");
  return re;
}

Error notRunning() { return Error("服务器未在运行"); }

// Whether `rec` is still the instance's run.
bool runOf(Instance& in, const std::shared_ptr<proc>& rec) {
  std::lock_guard lock(in.procMu);
  return in.proc == rec;
}

}  // namespace

Status writeLine(proc& rec, std::string_view text) {
  std::lock_guard lock(rec.inMu);
  std::string data(text);
  data += '\n';
  return rec.cmd->WriteInput(data);
}

namespace {

// Puts back the stop mark of the run of `rec` (its user-stop flag and state before the
// mark) when the stop could not go ahead.
void unmarkStop(Instance& in, const std::shared_ptr<proc>& rec, bool user_stop,
                const std::string& state) {
  std::lock_guard lock(in.procMu);
  if (in.proc != rec) return;
  in.userStop = user_stop;
  if (in.state == "stopping" && in.state != state) {
    in.state = state;
    in.ListChanged();
  }
}

}  // namespace

bool markUserStop(Instance& in, const std::shared_ptr<proc>& rec) {
  std::lock_guard lock(in.procMu);
  if (in.proc != rec) return true;
  bool before = in.userStop;
  in.userStop = true;
  if (in.state == "starting" || in.state == "running") {
    in.state = "stopping";
    in.ListChanged();
  }
  return before;
}

// ---- Helpers ----

bool stopCommand(std::string_view core, std::string_view command) {
  std::string_view c = util::TrimSpace(command);
  if (c.starts_with('/')) c.remove_prefix(1);
  std::string lower = util::ToLowerASCII(c);
  std::string_view rest = util::TrimSpace(lower);
  if (rest.empty()) return false;
  size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string_view word = rest.substr(0, end);
  if (core == "velocity") return word == "shutdown" || word == "end" || word == "stop";
  if (core == "waterfall") return word == "end";
  return word == "stop";
}

bool serverReady(std::string_view line) {
  // Every line of a start is looked at: the rarer text of a rule goes first.
  constexpr auto npos = std::string_view::npos;
  if (line.find(")!") != npos && line.find("Done (") != npos) return true;
  if (line.find("Listening on /") != npos) return true;
  const size_t mohist = line.find("Mohist ");
  return mohist != npos && (line.find("Mohist 启动成功", mohist) != npos ||
                            line.find("Mohist started", mohist) != npos);
}

bool isStopLine(std::string_view line) {
  // The pattern ends the line with its fixed text, one "]" at most and white space; a
  // line that does not end so is spared the match.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::string_view end = line;
  while (!end.empty() && space(end.back())) end.remove_suffix(1);
  if (end.ends_with(']')) end.remove_suffix(1);
  // The last byte alone rules out almost every line.
  if (!end.ends_with(kStopLineText.back()) || !end.ends_with(kStopLineText)) return false;
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), StopLinePattern());
}

bool consoleNeedsDecoding(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") return false;
  return encoding == "gbk" || !util::ValidUTF8(bytes);
}

std::string decodeConsole(std::string bytes, std::string_view encoding) {
  if (!consoleNeedsDecoding(bytes, encoding)) return bytes;
  auto decoded = util::DecodeGBK(bytes);
  return decoded ? std::move(*decoded) : std::move(bytes);
}

bool commandHasControl(std::string_view command) { return runes::HasControl(command); }

// ---- Manager ----

events::Bus& Manager::bus() const {
  return options_.bus != nullptr ? *options_.bus : events::ProcessBus();
}

bool Manager::tryMarkBusy(std::string_view name, std::string_view refusal) {
  std::lock_guard lock(mu_);
  return busy_.emplace(name, refusal).second;
}

void Manager::unmarkBusy(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = busy_.find(name); it != busy_.end()) busy_.erase(it);
}

std::string Manager::busyRefusal(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = busy_.find(name);
  return it == busy_.end() ? std::string() : it->second;
}

void Manager::SetCrashHandler(CrashHandler handler) {
  std::lock_guard lock(autoMu_);
  crashHandler_ = std::move(handler);
}

Status Manager::Start(std::string_view name) {
  auto got = Get(name);
  if (!got) return got.error();
  std::shared_ptr<Instance> in = *got;
  if (isPacking(name)) return Error("这台服务器正在打包交接包，等打包完成后再启动");
  if (std::string why = busyRefusal(name); !why.empty()) return Error(why);
  // A server whose world a cut restore left aside is not whole: the game would make an
  // empty world in its place.
  if (std::string why = leftAsideRefusal(in->Dir, "启动"); !why.empty()) return Error(why);
  beforeStart(*in);

  std::lock_guard lock(in->procMu);
  if (in->state == "running") return Error("服务器已经在运行了");
  if (in->state == "starting") return Error("服务器正在启动，等它启动完成");
  if (in->state == "stopping") return Error("服务器正在停止，等它停下来再启动");
  // A delete that began after the look above sees this run's state only once the lock is
  // released, so the mark is looked at again under the lock.
  if (std::string why = busyRefusal(name); !why.empty()) return Error(why);
  // Under the lock, so that a backup looking at the state after taking its place sees
  // either the refusal or "starting": the server never writes a world being zipped.
  if (backupWriting(name)) return Error("这台服务器正在备份，等备份完成后再启动");

  std::error_code ec;
  if (in->JavaPath.empty() || !fs::exists(fs::symlink_status(in->JavaPath, ec))) {
    in->Console->Append(fmt::format("[Tarnhold] 找不到 Java：{}", in->JavaPath));
    return Error("找不到这台服务器用的 Java，请到「内存 / 启动」里重新选一个 Java。");
  }
  if (PortTest t = startPort(*in, in->Dir, in->ExtraJVM); t.test) {
    if (Status s = checkBindPort(t.network, t.host, t.port); !s) return s;
  }
  auto args = launchArgs(*in, in->Dir);
  if (!args) return args.error();

  platform::ProcessSpec opts{
      .program = in->JavaPath,
      .args = *args,
      .dir = in->Dir,
      .env = procutil::CleanEnv(),
      .stdin_pipe = true,
      .output_pipe = true,
  };
  procutil::HideWindow(opts);
  in->Console->Append("[Tarnhold] 启动: java " + util::Join(*args, " "));
  auto started = platform::StartProcess(opts);
  if (!started) {
    return Error::Wrap("启动失败: " + started.error().message(), started.error());
  }
  std::shared_ptr<platform::Process> child = std::move(*started);
  procutil::AssignToJob(child.get());
  runs_->Track(child);

  auto rec = std::make_shared<proc>();
  rec->cmd = child;
  in->proc = rec;
  in->state = "starting";
  in->userStop = false;
  in->startedAt = options_.clock->Now();
  in->ListChanged();
  int64_t gen = ++in->runGen;
  clearOnline(*in);
  if (Status pumped = runs_->Spawn([this, in, rec, gen](std::stop_token) { pump(in, rec, gen); });
      !pumped) {
    // The manager is going away or no thread is to be had: no pump would ever close
    // this run.
    (void)child->Kill();
    child->Wait();
    in->proc.reset();
    in->state = "stopped";
    in->ListChanged();
    return Error::Wrap("启动失败: " + pumped.error().message(), pumped.error());
  }
  bus().Publish(events::kInstanceStart, Json{{"instance", in->Name}});
  return Ok();
}

Status Manager::Stop(std::string_view name) {
  auto got = Get(name);
  if (!got) return got.error();
  std::shared_ptr<Instance> in = *got;
  std::shared_ptr<proc> rec;
  bool was_user_stop = false;
  std::string was_state;
  {
    std::lock_guard lock(in->procMu);
    if (!in->proc || in->state.empty() || in->state == "stopped") return notRunning();
    was_user_stop = in->userStop;
    was_state = in->state;
    in->state = "stopping";
    in->ListChanged();
    in->userStop = true;
    rec = in->proc;
  }
  // A backup being written (seen after "stopping" was set, so no new one begins) goes
  // first: the stop never comes between a hot backup's save-off and save-on.
  const bool after_backup = backupWriting(name);
  if (after_backup) in->Console->Append("[Tarnhold] 正在备份世界，备份完成后再停止服务器...");
  auto send = [in, rec] {
    in->Console->Append("[Tarnhold] 正在保存世界并停止服务器...");
    // A failed write is not reported: the watcher ends the process after the stop limit.
    (void)writeLine(*rec, "stop");
  };
  // The watcher first: without it a server that does not stop would never be ended.
  Status watching = runs_->Spawn([this, in, rec, after_backup, send](std::stop_token stop) {
    if (after_backup) {
      (void)waitBackups(in->Name, stop);
      if (stop.stop_requested() || !runOf(*in, rec)) return;
      send();
    }
    watchStop(in, rec, stop);
  });
  if (!watching) {
    unmarkStop(*in, rec, was_user_stop, was_state);
    return Error::Wrap("停止失败: " + watching.error().message(), watching.error());
  }
  if (!after_backup) send();
  return Ok();
}

Status Manager::Kill(std::string_view name) {
  auto got = Get(name);
  if (!got) return got.error();
  Instance& in = **got;
  std::lock_guard lock(in.procMu);
  if (!in.proc) return notRunning();
  in.userStop = true;
  in.Console->Append("[Tarnhold] 强制结束进程");
  return in.proc->cmd->Kill();
}

Status Manager::CommandEcho(std::string_view name, std::string_view command,
                            std::string_view echo) {
  auto got = Get(name);
  if (!got) return got.error();
  Instance& in = **got;
  std::shared_ptr<proc> rec;
  std::string core;
  {
    std::lock_guard lock(in.procMu);
    rec = in.proc;
    core = in.Core;
  }
  if (!rec) return notRunning();
  std::string cmd(util::TrimSpace(command));
  if (cmd.empty()) return Ok();
  // A line feed would make the server run a second command the caller never saw echoed.
  if (commandHasControl(cmd)) {
    return Error("控制台命令里不能有换行、回车这类控制字符，一次只能发送一条命令");
  }
  const bool stopping = stopCommand(core, cmd);
  bool was_user_stop = false;
  std::string was_state;
  if (stopping) {
    {
      std::lock_guard lock(in.procMu);
      was_state = in.state;
    }
    was_user_stop = markUserStop(in, rec);
  }
  in.Console->Append(echo.empty() ? "> " + cmd : std::string(echo));
  // A stop typed while a backup is written waits for it, as Stop does.
  if (stopping && backupWriting(name)) {
    in.Console->Append("[Tarnhold] 正在备份世界，备份完成后再停止服务器...");
    Status waiting = runs_->Spawn([this, in = *got, rec, cmd](std::stop_token stop) {
      (void)waitBackups(in->Name, stop);
      if (!stop.stop_requested() && runOf(*in, rec)) (void)writeLine(*rec, cmd);
    });
    if (!waiting) {
      unmarkStop(in, rec, was_user_stop, was_state);
      return Error::Wrap("发送命令失败: " + waiting.error().message(), waiting.error());
    }
    return Ok();
  }
  return writeLine(*rec, cmd);
}

Status Manager::Restart(std::string_view name) {
  auto got = Get(name);
  if (!got) return got.error();
  std::shared_ptr<Instance> in = *got;
  // No backup begins until the server runs again, and one being written ends first.
  LifecycleHold hold(this, name);
  (void)waitBackups(name);
  if (Status s = Stop(name); !s) return s;
  auto deadline = std::chrono::steady_clock::now() + options_.restart_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(options_.state_poll);
    if (in->Status() == "stopped") {
      waitPortFree(*in);
      return Start(name);
    }
  }
  return Error("等了 40 秒服务器还没停下来，没有重新启动");
}

namespace {

// "「a」、「b」"
std::string QuotedServerNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "「" : "、「") + n + "」";
  return out;
}

}  // namespace

void Manager::ShutdownAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The runs to stop, with their records: a run that its stop watcher ends at the stop
  // limit (before the deadline, or when a stop was asked earlier) is told as ended too.
  struct Stopping {
    std::string name;
    std::shared_ptr<proc> rec;
  };
  std::vector<Stopping> runs;
  for (const auto& in : List()) {
    std::lock_guard lock(in->procMu);
    if (!in->state.empty() && in->state != "stopped") runs.push_back({in->Name, in->proc});
  }
  for (const auto& r : runs) (void)Stop(r.name);
  // Whoever waits for the program to end (Ctrl+C in a console) learns what for and how long.
  auto seconds = [](std::chrono::milliseconds d) {
    return std::chrono::ceil<std::chrono::seconds>(d).count();
  };
  std::vector<std::string> waiting;
  std::vector<std::string> at_limit;  // ended by their stop watchers
  bool told = false;
  for (;;) {
    waiting.clear();
    at_limit.clear();
    for (const auto& r : runs) {
      auto got = Get(r.name);
      if (got && (*got)->Status() != "stopped") {
        waiting.push_back(r.name);
      } else if (r.rec && r.rec->endedAtLimit) {
        at_limit.push_back(r.name);
      }
    }
    if (waiting.empty() || std::chrono::steady_clock::now() >= deadline) break;
    if (!told) {
      util::Logf("正在等待服务器{}停止，最多等 {} 秒，到时还没停下的会被强制结束",
                 QuotedServerNames(waiting), seconds(limit));
      told = true;
    }
    std::this_thread::sleep_for(options_.state_poll);
  }
  // Those still running are ended with the program; one line when both waits are as long.
  const auto ended = [&](const std::vector<std::string>& names, std::chrono::milliseconds d) {
    if (names.empty()) return;
    util::Logf("服务器{}在 {} 秒内没有停下，随 Tarnhold 退出被强制结束", QuotedServerNames(names),
               seconds(d));
  };
  if (seconds(options_.stop_limit) == seconds(limit)) {
    std::vector<std::string> all;
    for (const auto& r : runs) {
      if (std::ranges::count(waiting, r.name) + std::ranges::count(at_limit, r.name) > 0) {
        all.push_back(r.name);
      }
    }
    ended(all, limit);
    return;
  }
  ended(at_limit, options_.stop_limit);
  ended(waiting, limit);
}

}  // namespace th::inst
