// Running tunnels: start, stop, the output thread of each frpc and its exit.
#include <string.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "events/bus.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "platform/words.h"
#include "procutil/console.h"
#include "procutil/procutil.h"
#include "secret/seal.h"
#include "tunnel/frpc_files.h"
#include "tunnel/manager.h"
#include "tunnel/run_state.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::tunnel {

namespace fs = std::filesystem;

namespace {

// Last-error texts longer than this many code points are cut by setLastErrLocked, which then
// appends an ellipsis.
constexpr size_t kMaxErrRunes = 300;

// Returned when Stop cancels a start that is still in progress.
const Error& ErrStartCanceled() {
  static const Error e = Error::Fixed("隧道已停止，启动没有完成");
  return e;
}

// Whether a signal is one a program's own fault raises (a bad memory access, an illegal
// instruction, a failed check), not one another program sends to end it.
bool CrashSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGABRT;
}

// How frpc ended, for a person: its exit code, its crash, or the signal that ended it.
std::string ExitText(const platform::ExitStatus& st) {
  if (st.signal == 0) return fmt::format("frpc 意外退出（退出码 {}）", st.code);
  // sigabbrev_np gives the name without its "SIG" prefix, for example "KILL", or null for an
  // unknown number, in which case the number is shown instead.
  const char* abbrev = ::sigabbrev_np(st.signal);
  const std::string name =
      abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("编号 {}", st.signal);
  // Fault signals are reported as a crash; any other signal, such as SIGTERM or SIGKILL, is
  // reported as frpc having been ended from outside.
  if (CrashSignal(st.signal)) return fmt::format("frpc 崩溃了（信号 {}）", name);
  return fmt::format("frpc 意外退出（被 {} 信号结束，多半是被系统或别的程序强行关掉了）", name);
}

}  // namespace

std::vector<std::string> dropProxyEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    // The name is the text before the first '='; if there is no '=', it is the whole entry.
    // Upper-casing it means "http_proxy" is dropped as well.
    std::string name = util::ToUpperASCII(std::string_view(e).substr(0, e.find('=')));
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" ||
        name == "NO_PROXY") {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

ProviderEnv Manager::providerEnv() const {
  return ProviderEnv{.data_root = opt_.data_root,
                     .endpoints = opt_.endpoints,
                     .client = opt_.client,
                     .custom_sha256 = opt_.custom_sha256.value_or(DefaultFrpSHA256()),
                     .download_limit = opt_.download_limit,
                     .fetch_pause = opt_.fetch_pause};
}

std::shared_ptr<procutil::Console> Manager::consoleLocked(const std::string& id) {
  // operator[] inserts an empty slot, and the console is created once and then kept for that id
  // across later runs.
  auto& c = consoles_[id];
  if (!c) c = procutil::NewConsole();
  return c;
}

std::shared_ptr<procutil::Console> Manager::Console(const std::string& id) {
  std::lock_guard lock(mu_);
  return consoleLocked(id);
}

std::shared_ptr<procutil::Console> Manager::KnownConsole(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = consoles_.find(id); it != consoles_.end()) return it->second;
  // For an unknown id it returns null without creating a console, so look-ups of bogus ids do not
  // grow the map.
  if (indexLocked(id) < 0) return nullptr;
  return consoleLocked(id);
}

void Manager::setLastErrLocked(const std::string& id, const std::string& text) {
  // Empty text removes the entry, so List shows no error for the tunnel.
  if (text.empty()) {
    lastErr_.erase(id);
    return;
  }
  if (util::RuneCount(text) > kMaxErrRunes) {
    lastErr_[id] = std::string(util::TruncateRunes(text, kMaxErrRunes)) + "…";
  } else {
    lastErr_[id] = text;
  }
}

void Manager::publish(const std::string& type, Json data) {
  if (opt_.bus != nullptr) {
    opt_.bus->Publish(type, std::move(data));
  } else {
    events::Publish(type, std::move(data));
  }
}

th::Status Manager::Start(const std::string& id) { return start(id, "启动失败："); }

// A start is first registered in starting_ under the lock. The credential is then unsealed, frpc
// is fetched, the launch is built and the process is started. Finally the entry moves from
// starting_ to running_ in a single locked step, and a detached thread takes over frpc's output.
th::Status Manager::start(const std::string& id, const std::string& prefix) {
  auto ctl = std::make_shared<Starting>();
  Tunnel t;
  std::shared_ptr<procutil::Console> console;
  {
    std::lock_guard lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return ErrNoTunnel();
    // A tunnel id is never in both tables at once, and a second start of the same id is refused.
    if (running_.contains(id) || starting_.contains(id)) return Error("隧道已在运行");
    starting_[id] = ctl;
    t = tunnels_[i];
    console = consoleLocked(id);
  }
  // Every return from here on leaves the starting table (unless the run took over).
  auto leave = [&] {
    std::lock_guard lock(mu_);
    // Erasing only when the stored pointer is still ctl means a newer start of the same id is
    // never removed.
    if (auto it = starting_.find(id); it != starting_.end() && it->second == ctl) starting_.erase(it);
  };
  auto fail = [&](const Error& e) -> th::Status {
    console->Append("[Tarnhold] ❌ " + e.message());
    std::lock_guard lock(mu_);
    setLastErrLocked(id, prefix + e.message());
    if (auto it = starting_.find(id); it != starting_.end() && it->second == ctl) starting_.erase(it);
    return e;
  };
  auto fail_hint = [&](const Error& e, const std::string& folder) -> th::Status {
    // When there is no hint the error passes through unchanged. Otherwise the hint wraps it, and
    // the raw system message follows it in the console.
    std::string hint = frpcBlockedHint(e, folder);
    if (hint.empty()) return fail(e);
    th::Status out = fail(Error::Wrap(hint, e));
    console->Append("[Tarnhold] 系统报错原文：" + e.message());
    return out;
  };
  auto canceled = [&] {
    bool c;
    {
      std::lock_guard lock(mu_);
      c = ctl->canceled;
    }
    // Stop sets canceled; once it is seen, the start leaves the table and reports itself as
    // stopped.
    if (!c) return false;
    console->Append("[Tarnhold] 隧道已停止");
    leave();
    return true;
  };

  // The plaintext credential exists only from here until Launch has built the arguments; it is
  // cleared straight after.
  auto plain = secret::Unseal(t.Credential);
  if (!plain) {
    return fail(Errorf(
        "这条隧道的凭据读不出来（可能换了电脑或 {}）。请重新填写。也可以删掉这条隧道再加一次。",
        platform::SystemWords().account));
  }
  t.Credential = std::move(*plain);
  auto provider = NewProvider(t.Provider, providerEnv());
  if (!provider) return fail(Errorf("未知服务商: {}", t.Provider));
  // The download can be cancelled through this token, which Stop triggers.
  auto exe = provider->EnsureFrpc(*console, ctl->stop.get_token());
  // Cancellation is checked before exe's error, so a download that Stop cut short ends as stopped
  // rather than as a failure.
  if (canceled()) return ErrStartCanceled();
  if (!exe) return fail_hint(exe.error(), frpcDir(opt_.data_root, t.Provider));
  auto launch = provider->Launch(t);
  t.Credential.clear();
  if (!launch) return fail(launch.error());

  platform::ProcessSpec child;
  child.program = *exe;
  child.args = std::move(launch->args);
  child.dir = fs::path(*exe).parent_path();
  // Proxy variables are removed from the cleaned environment, and the provider's own variables are
  // appended afterwards, so those are kept.
  child.env = dropProxyEnv(procutil::CleanEnv());
  for (std::string& e : launch->env) child.env.push_back(std::move(e));
  // frpc's stdin is piped so that prompts found in its output can be answered.
  child.stdin_pipe = true;
  child.output_pipe = true;
  procutil::HideWindow(child);

  console->Append("[Tarnhold] 启动 frpc（" + t.Provider + "）...");
  // When set, the start_process option replaces platform::StartProcess.
  auto proc = opt_.start_process ? opt_.start_process(child) : platform::StartProcess(child);
  if (!proc) {
    Error cause = proc.error();
    // When the executable is unusable, the failure is reworded as frpc being missing, with the
    // original cause kept in brackets.
    if (frpcUnusable(*exe)) {
      cause = Error::Wrap(ErrFrpcMissing().message() + "（" + cause.message() + "）",
                          ErrFrpcMissing());
    }
    return fail_hint(Error::Wrap("frpc 启动失败: " + cause.message(), cause),
                     fs::path(*exe).parent_path().string());
  }
  procutil::AssignToJob(proc->get());

  auto run = std::make_shared<Run>();
  run->proc = std::move(*proc);
  run->exe = *exe;
  run->provider = t.Provider;
  bool stop_now;
  {
    // Several steps happen under one lock: the cancel flag is read, the run is marked stopped to
    // match it, the entry moves from starting_ to running_, and the last error is cleared. From
    // this point Stop finds the run in running_ and kills it directly.
    std::lock_guard lock(mu_);
    stop_now = ctl->canceled;
    run->stopped = stop_now;
    running_[id] = run;
    starting_.erase(id);
    setLastErrLocked(id, "");
  }
  // A stop that came while frpc was being started ends this run at once; the output
  // thread then finishes it like any stop.
  if (stop_now) (void)run->proc->Kill();
  th::Status output =
      util::StartDetached([self = shared_from_this(), id, run] { self->outputTask(id, run); });
  if (!output) {
    // Nobody would read frpc's output nor see it end: it goes, and the start fails.
    (void)run->proc->Kill();
    (void)run->proc->Wait();
    {
      std::lock_guard lock(mu_);
      // The entry is removed only if it still holds this run.
      if (auto it = running_.find(id); it != running_.end() && it->second == run)
        running_.erase(it);
    }
    if (stop_now) {
      console->Append("[Tarnhold] 隧道已停止");
      return ErrStartCanceled();
    }
    return fail(Error::Wrap("frpc 启动后没法接管它的输出，已把它停掉：" + output.error().message(),
                            output.error()));
  }
  // A start that was stopped while launching still returns the cancel error, even though its
  // output thread is running and will report the stop.
  if (stop_now) return ErrStartCanceled();
  return {};
}

// Reads frpc's lines until the pipe closes, then reaps the process and records how the run ended.
void Manager::outputTask(std::string id, std::shared_ptr<Run> run) {
  auto console = Console(id);
  platform::LineReader reader(run->proc->output_fd(), opt_.max_line);
  bool handling = true;
  std::string line;
  while (reader.Next(&line)) {
    if (!handling) continue;  // drained so that frpc never blocks on a full pipe
    // A line that reaches max_line bytes switches off handling for the rest of the run, though
    // reading continues.
    if (line.size() >= opt_.max_line) {
      handling = false;
      console->Append(fmt::format("[Tarnhold] frpc 输出了一行超过 {} KiB 的内容，这次运行后面的输出不再显示",
                                  opt_.max_line / 1024));
      continue;
    }
    console->Append(line);
    handleLine(id, *run, line, *console);
  }
  platform::ExitStatus st = run->proc->Wait();
  const std::string exit_text = ExitText(st);
  // A non-empty hint about the frpc program takes precedence over the exit text, both as the last
  // error and in the console.
  const std::string hint = frpcGoneHint(run->exe);
  bool stopped;
  std::string name;
  {
    std::lock_guard lock(mu_);
    stopped = run->stopped;
    if (int i = indexLocked(id); i >= 0) name = tunnels_[i].Name;
    // Only the run that still owns the entry records an error, and only when the exit was not a
    // stop. A last error that was already set is kept.
    if (auto it = running_.find(id); it != running_.end() && it->second == run) {
      running_.erase(it);
      if (!stopped && !hint.empty()) {
        setLastErrLocked(id, hint);
      } else if (!stopped && !lastErr_.contains(id)) {
        setLastErrLocked(
            id, exit_text + (st.signal != 0 ? "，需要的话重新启动隧道"
                                            : "，检查凭据和隧道 ID，或者点「日志」看 frpc 的输出"));
      }
    }
  }
  if (stopped) {
    console->Append("[Tarnhold] 隧道已停止");
    return;
  }
  if (!hint.empty()) {
    console->Append("[Tarnhold] " + exit_text + "。" + hint);
  } else if (st.signal != 0) {
    console->Append("[Tarnhold] " + exit_text);
  } else {
    console->Append("[Tarnhold] frpc 意外退出（检查凭据/隧道 ID 是否正确，或查看上方日志）");
  }
  // tunnel.down is published only for unexpected exits; the name is "" if the tunnel was deleted
  // in the meantime.
  publish("tunnel.down", Json{{"tunnel", name}});
}

th::Status Manager::Stop(const std::string& id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      run = it->second;
      // stopped is set before the kill, so outputTask treats the exit as a stop rather than a
      // failure.
      run->stopped = true;
    } else if (auto s = starting_.find(id); s != starting_.end()) {
      // A start still fetching or launching frpc ends as stopped.
      s->second->canceled = true;
      // This ends any download in progress, and start sees canceled at its next check or when it
      // moves the run into running_.
      s->second->stop.request_stop();
      return {};
    } else {
      return Error("隧道未在运行");
    }
  }
  (void)run->proc->Kill();
  return {};
}

void Manager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Ids are gathered under the lock and Stop is called without it, because Stop takes the lock
    // itself; an id that has ended in between just returns an error, which is ignored.
    for (const auto& [id, run] : running_) ids.push_back(id);
    for (const auto& [id, ctl] : starting_) ids.push_back(id);
  }
  for (const std::string& id : ids) (void)Stop(id);
}

}  // namespace th::tunnel
