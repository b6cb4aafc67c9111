#include "platform/process_job.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/process.h"
#include "platform/process_pipe.h"

namespace th::platform {
namespace {

// One record on the guardian pipe: a group id, positive to add and negative to remove.
using Record = int32_t;

// The guardian's table lives in static storage: after fork only async-signal-safe calls
// are allowed, so the guardian never allocates.
constexpr int kGuardianSlots = 8192;
pid_t g_guardian_groups[kGuardianSlots];

[[noreturn]] void RunGuardian(int ctl) {
  setpgid(0, 0);  // keep terminal signals meant for the application away from us
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ign, nullptr);
  // Hold nothing of the application's but the control pipe.
  if (ctl > 0) close_range(0, ctl - 1, 0);
  close_range(ctl + 1, ~0U, 0);

  int used = 0;
  Record rec;
  for (;;) {
    ssize_t n = read(ctl, &rec, sizeof rec);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof rec)) break;  // the application is gone
    if (rec > 0) {
      if (used < kGuardianSlots) g_guardian_groups[used++] = rec;
    } else {
      for (int i = 0; i < used; ++i) {
        if (g_guardian_groups[i] == -rec) {
          g_guardian_groups[i] = g_guardian_groups[--used];
          break;
        }
      }
    }
  }
  for (int i = 0; i < used; ++i) kill(-g_guardian_groups[i], SIGKILL);
  _exit(0);
}

struct Job {
  std::mutex mu;           // guards the fields below
  std::set<pid_t> groups;  // live groups in the job
  int ctl = -1;            // write end of the guardian pipe, -1 without a job

  void Send(Record rec) {
    if (ctl >= 0)
      WriteAllNoSigpipe(ctl, std::string_view(reinterpret_cast<char*>(&rec), sizeof rec));
  }
};

Job& TheJob() {
  static Job* job = new Job();  // never destroyed: the exit handler still needs it
  return *job;
}

void KillJobAtExit() {
  Job& job = TheJob();
  std::lock_guard lock(job.mu);
  for (pid_t g : job.groups) {
    kill(-g, SIGKILL);
    // Killed already; keep the guardian from signalling a reused id later.
    job.Send(-g);
  }
  job.groups.clear();
}

bool CreateJob() {
  Fd read_end, write_end;
  if (!MakePipe(&read_end, &write_end)) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) RunGuardian(read_end.get());
  Job& job = TheJob();
  {
    std::lock_guard lock(job.mu);
    job.ctl = write_end.Release();
  }
  std::atexit(KillJobAtExit);
  return true;
}

}  // namespace

bool InitProcessJob() {
  static const bool ok = CreateJob();
  return ok;
}

void AssignProcessToJob(Process* process) {
  if (process == nullptr) return;
  Job& job = TheJob();
  {
    std::lock_guard lock(job.mu);
    if (job.ctl < 0) return;
  }
  // Under the process's state lock, so that the child cannot be reaped (and its group
  // forgotten) between the check and the registration.
  std::lock_guard state(process->state_mu_);
  if (process->ReapLocked()) return;
  std::lock_guard lock(job.mu);
  if (job.groups.insert(process->pid()).second) job.Send(process->pid());
}

void JobForget(pid_t pgid) {
  Job& job = TheJob();
  std::lock_guard lock(job.mu);
  if (job.groups.erase(pgid) > 0) job.Send(-pgid);
}

}  // namespace th::platform
