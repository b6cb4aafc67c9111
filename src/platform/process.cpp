#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "platform/process_job.h"
#include "platform/process_pipe.h"
#include "platform/program_path.h"
#include "util/text.h"
#include "util/thread_start.h"

extern char** environ;

namespace th::platform {
namespace {

// 1 MiB: the most an unprivileged process may ask for by default.
constexpr int kOutputPipeBytes = 1 << 20;

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// What the child reports through the exec-error pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // kStage*
  int err;    // errno
};
constexpr int kStageGroup = 1;
constexpr int kStageDeathSignal = 2;
constexpr int kStageFds = 3;
constexpr int kStageDir = 4;
constexpr int kStageExec = 5;

// Everything the child needs, prepared before fork: after fork only async-signal-safe
// calls are allowed (this process has many threads).
struct ForkPlan {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int in_fd = -1;   // becomes fd 0
  int out_fd = -1;  // becomes fds 1 and 2
  int err_fd = -1;  // exec-error pipe, write end (close-on-exec)
  bool die_with_parent = true;
  pid_t parent = 0;
};

[[noreturn]] void ChildFail(int err_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n = write(err_fd, &f, sizeof f);
  (void)n;
  _exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void RunChild(const ForkPlan& p) {
  if (setpgid(0, 0) != 0) ChildFail(p.err_fd, kStageGroup);
  if (p.die_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(p.err_fd, kStageDeathSignal);
    // The parent may have died before the death signal was armed.
    if (getppid() != p.parent) _exit(127);
  }
  // Handlers are reset by exec, ignored signals and the mask are not: give the program
  // the defaults it expects.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // Move the pipe ends above the standard numbers first so that dup2 never overwrites a
  // source it still needs, then clear close-on-exec on 0..2 through dup2.
  int in = fcntl(p.in_fd, F_DUPFD_CLOEXEC, 10);
  int out = fcntl(p.out_fd, F_DUPFD_CLOEXEC, 10);
  if (in < 0 || out < 0) ChildFail(p.err_fd, kStageFds);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) ChildFail(p.err_fd, kStageFds);
  // Descriptors that some library opened without close-on-exec must not leak into the
  // child (a leaked pipe end would keep another child's input or output open).
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!p.dir.empty() && chdir(p.dir.c_str()) != 0) ChildFail(p.err_fd, kStageDir);
  execve(p.path.c_str(), p.argv.data(), p.envp.data());
  ChildFail(p.err_fd, kStageExec);
}

// The one thread that forks. The kernel sends the death signal when the THREAD that forked
// the child ends, not the process; a request thread that forked a server and then returned
// to its pool would take the server down with it. This thread never ends.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();  // never destroyed: outlives every caller
    return *spawner;
  }

  // Forks on the spawner thread; returns the pid or -errno, or ThreadStartError() when
  // there is no spawner thread and the system gives none.
  Result<pid_t> Fork(const ForkPlan& plan) {
    Request req{&plan, {}};
    std::future<pid_t> result = req.done.get_future();
    {
      std::lock_guard lock(mu_);
      if (!running_) {
        Status started = util::StartDetached([this] { Loop(); });
        if (!started) return started.error();
        running_ = true;
      }
      queue_.push_back(&req);
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  struct Request {
    const ForkPlan* plan;
    std::promise<pid_t> done;
  };

  Spawner() = default;

  [[noreturn]] void Loop() {
    pthread_setname_np(pthread_self(), kSpawnerThreadName);
    for (;;) {
      Request* req;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        req = queue_.front();
        queue_.pop_front();
      }
      pid_t pid = fork();
      if (pid == 0) RunChild(*req->plan);
      req->done.set_value(pid < 0 ? -errno : pid);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  bool running_ = false;  // under mu_: the spawner thread was started
};

std::string StageText(int stage) {
  switch (stage) {
    case kStageDir:
      return "无法进入工作文件夹";
    case kStageGroup:
    case kStageDeathSignal:
    case kStageFds:
      return "无法准备子进程";
    default:
      return "";
  }
}

}  // namespace

std::string ExitStatus::Text() const {
  return code == 0 ? "" : "exit status " + std::to_string(code);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& opts) {
  auto fail = [&](std::string_view why) { return Errorf("无法启动 {}：{}", opts.program, why); };
  std::optional<std::string> path = ResolveProgram(opts.program);
  if (!path) return fail("找不到这个程序");

  // Pipe ends the child gets (closed here after fork) and the ones we keep.
  Fd child_in, child_out, keep_in, keep_out, err_read, err_write;
  if (opts.stdin_pipe) {
    if (!MakePipe(&child_in, &keep_in)) return fail(std::strerror(errno));
  } else {
    child_in = OpenDevNull();
  }
  if (opts.output_pipe) {
    if (!MakePipe(&keep_out, &child_out)) return fail(std::strerror(errno));
    // A server's output comes in bursts (start-up, stack traces, a plugin's flood): a
    // larger pipe lets the child write on while the reader handles what came before. The
    // kernel may refuse the size (a user's pipe quota); the default pipe then serves.
    fcntl(keep_out.get(), F_SETPIPE_SZ, kOutputPipeBytes);
  } else {
    child_out = OpenDevNull();
  }
  if (!child_in || !child_out) return fail(std::strerror(errno));
  if (!MakePipe(&err_read, &err_write)) return fail(std::strerror(errno));

  ForkPlan plan;
  plan.path = *path;
  std::vector<std::string> argv_store;
  argv_store.reserve(opts.args.size() + 1);
  argv_store.push_back(opts.program);
  argv_store.insert(argv_store.end(), opts.args.begin(), opts.args.end());
  for (std::string& a : argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  std::vector<std::string> env_store = opts.env;
  for (std::string& e : env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.dir = opts.dir.string();
  plan.in_fd = child_in.get();
  plan.out_fd = child_out.get();
  plan.err_fd = err_write.get();
  plan.die_with_parent = opts.die_with_parent;
  plan.parent = getpid();

  Result<pid_t> forked = Spawner::Get().Fork(plan);
  if (!forked) return fail(forked.error().message());
  const pid_t pid = *forked;
  if (pid < 0) {
    errno = -pid;
    return fail(std::strerror(errno));
  }
  child_in.Reset();
  child_out.Reset();
  err_write.Reset();

  // The exec-error pipe closes without data when exec succeeded.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(err_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string stage = StageText(failure.stage);
    std::string cause = std::strerror(failure.err);
    return fail(stage.empty() ? cause : stage + "（" + cause + "）");
  }

  // A pidfd lets Wait() and WaitFor() sleep on this very child (pids can be reused).
  int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<Process>(new Process(pid, keep_in.Release(), keep_out.Release(), pid_fd));
}

Process::Process(pid_t pid, int in_fd, int out_fd, int pid_fd)
    : pid_(pid), out_fd_(out_fd), pid_fd_(pid_fd), in_fd_(in_fd) {}

Process::~Process() {
  CloseInput();
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_fd_ >= 0) close(pid_fd_);
}

Status Process::WriteInput(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return Error("进程的输入已关闭");
  if (!WriteAllNoSigpipe(in_fd_, data)) return Errorf("写入进程输入失败：{}", std::strerror(errno));
  return Ok();
}

void Process::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

Status Process::Kill() {
  std::lock_guard lock(state_mu_);
  // Reaping happens under this lock, so the group id cannot belong to a stranger here.
  if (reaped_) return Error("进程已结束");
  killed_ = true;
  if (killpg(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return Errorf("结束进程失败：{}", std::strerror(errno));
  }
  return Ok();
}

bool Process::ReapLocked() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    // Someone else reaped it (SIGCHLD ignored): the exit code is lost.
    status_ = ExitStatus{.code = 255};
  } else if (WIFEXITED(status)) {
    status_ = ExitStatus{.code = WEXITSTATUS(status)};
  } else {
    int sig = WTERMSIG(status);
    status_ = ExitStatus{.code = (killed_ && sig == SIGKILL) ? 1 : 128 + sig, .signal = sig};
  }
  reaped_ = true;
  JobForget(pid_);
  return true;
}

ExitStatus Process::Wait() {
  for (;;) {
    {
      std::lock_guard lock(state_mu_);
      if (ReapLocked()) return status_;
    }
    // Wait for the end without reaping, so that the reaping itself happens under the lock
    // (see Kill).
    siginfo_t info{};
    int r = pid_fd_ >= 0 ? waitid(P_PIDFD, pid_fd_, &info, WEXITED | WNOWAIT)
                         : waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR) {
      std::lock_guard lock(state_mu_);
      if (!ReapLocked()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state_mu_);
      if (ReapLocked()) return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pid_fd_ >= 0) {
      pollfd pfd{pid_fd_, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

bool Process::Exited() {
  std::lock_guard lock(state_mu_);
  return ReapLocked();
}

}  // namespace th::platform
