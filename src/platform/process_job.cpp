#include "platform/process_job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "platform/job_guardian.h"
#include "platform/process.h"
#include "platform/process_pipe.h"
#include "platform/shared_library.h"

namespace th::platform {
namespace {

using Record = GuardianRecord;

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

// Starts the guardian program beside the executable with `read_end` as its standard
// input, in a process group of its own; false when there is no such program or it could
// not be started.
bool SpawnGuardianProgram(int read_end) {
  Result<std::string> found = BesideExecutable(kGuardianProgram);
  if (!found) return false;
  const std::string& program = *found;
  if (::access(program.c_str(), X_OK) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
  // It outlives the application: it must not keep the listener or anything else open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(kGuardianProgram), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

bool CreateJob() {
  Fd read_end, write_end;
  if (!MakePipe(&read_end, &write_end)) return false;
  // The guardian program costs a few hundred kilobytes; a forked copy of the application
  // (the fallback) keeps every page the application had touched.
  if (!SpawnGuardianProgram(read_end.get())) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) RunJobGuardian(read_end.get());
    // The child moves itself out of the application's group too, but only once it runs:
    // a group kill that comes first would take the guardian along and leave the servers
    // behind. Moved from here as well, it is out of the group before anything else
    // happens (whichever of the two calls comes second changes nothing).
    ::setpgid(pid, pid);
  }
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
