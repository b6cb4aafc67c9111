// The process job: every child process group assigned to it is killed when this process
// ends, however it ends.
//
// Two mechanisms together:
//  - an exit handler (atexit) that kills every assigned group on an orderly exit;
//  - a guardian process, started once by InitProcessJob() (job_guardian.h: the small
//    guardian program beside the executable, or a forked copy of this process when that
//    program is missing), that holds the read end of a pipe only this process writes to.
//    When this process ends for any reason (kill -9 included) the pipe reaches
//    end-of-file and the guardian kills every group still registered, so grandchildren
//    inside a group die too. The children's own death signal (process.h) covers the
//    direct children even without the job.
// A grandchild that moves itself into another process group or session escapes; nothing
// on this platform can follow it.
//
// Threads: every function may be called from any thread.
#pragma once

#include <sys/types.h>

namespace th::platform {

class Process;

// Creates the job (guardian and exit handler). Runs once; later calls return the first
// result. False when the guardian could not be started: there is then no job.
bool InitProcessJob();

// Puts a started child's process group into the job. Does nothing before the job exists,
// without a process, or for a child that has already ended.
void AssignProcessToJob(Process* process);

// Takes a group out of the job; Process calls it when it reaps its child.
void JobForget(pid_t pgid);

}  // namespace th::platform
