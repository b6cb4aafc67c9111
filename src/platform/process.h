// Child processes: start a program with an explicit argument list, working folder and
// environment, talk to it through its standard input, read its merged output, kill it and
// wait for its exit code.
//
// Every child is started from one long-lived spawner thread (see process.cpp for why), in a
// process group of its own whose id is the child's pid, with the death signal set to
// SIGKILL so that it ends when this process ends, however it ends. Whole-group cleanup at
// exit (also after a hard kill) is the job of process_job.h.
//
// Reading the output line by line: the output is one pipe that receives both the standard
// output and the standard error of the child. Hand `output_fd()` to a `LineReader`
// (process_lines.h) on a thread of its own:
//
//   auto proc = platform::StartProcess(opts);
//   if (!proc) return proc.error();
//   platform::LineReader reader((*proc)->output_fd());
//   std::string line;
//   while (reader.Next(&line)) Use(line);   // LF ends a line, a CR before it is dropped
//   platform::ExitStatus st = (*proc)->Wait();
//
// Ownership: a `Process` owns its pipe ends and closes them when destroyed. Destroying it
// neither kills nor waits for the child; call Wait() before dropping a started process so
// that it is reaped. The application must not set SIGCHLD to SIG_IGN (that would reap
// children behind Wait()'s back).
//
// Threads: all methods may be called from any thread. Kill() and Wait() may run at the
// same time (a watcher kills while the output pump waits); WriteInput() calls are
// serialised internally, so each call's bytes reach the child in one piece.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::platform {

struct ProcessSpec {
  // The program: a path (with a "/"), or a bare name looked up in this process's PATH.
  std::string program;
  // The arguments after the program name; passed as they are (never through a shell).
  std::vector<std::string> args;
  // Working folder of the child; empty keeps this process's working folder.
  std::filesystem::path dir;
  // The complete environment of the child as "NAME=value" entries; nothing is inherited.
  std::vector<std::string> env;
  // Give the child a pipe on its standard input (else it reads /dev/null).
  bool stdin_pipe = false;
  // Give the child one pipe that receives its standard output and standard error (else
  // both go to /dev/null).
  bool output_pipe = true;
  // The child is killed (SIGKILL) when this process ends. Off only for programs that must
  // outlive the application (the self-update script).
  bool die_with_parent = true;
};

// How a child ended.
struct ExitStatus {
  // The exit code. A child that Kill() ended reads as code 1 (as a forced end does on the
  // platform the program was designed for); a child that some other signal ended reads as
  // 128 + the signal number, as a shell reports it.
  int code = 0;
  // The signal that ended the child, 0 when it exited on its own.
  int signal = 0;

  bool ok() const { return code == 0; }
  // "" for code 0, else "exit status " and the code in decimal.
  std::string Text() const;
};

class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's pid; also the id of its process group.
  pid_t pid() const { return pid_; }

  // The read end of the merged output pipe, -1 without one. Owned by the Process.
  int output_fd() const { return out_fd_; }

  // Writes all of `data` to the child's standard input. Fails when there is no input pipe,
  // it was closed, or the child no longer reads it (never raises SIGPIPE).
  Status WriteInput(std::string_view data);
  // Closes the input pipe so that the child reads end-of-file. Harmless when repeated.
  void CloseInput();

  // Sends SIGKILL to the child's whole process group. Fails with "进程已结束" once the
  // child has been reaped.
  Status Kill();

  // Blocks until the child has ended and returns how. Later calls return the same status.
  ExitStatus Wait();
  // Wait() with a bound: nullopt when the child still runs after `timeout`.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // True once the child has ended (it is reaped then).
  bool Exited();

 private:
  friend Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& opts);
  friend void AssignProcessToJob(Process* process);
  Process(pid_t pid, int in_fd, int out_fd, int pid_fd);
  // Reaps the child when it has ended, without waiting. Returns true once reaped.
  // REQUIRES: state_mu_ held.
  bool ReapLocked();

  const pid_t pid_;
  const int out_fd_;
  const int pid_fd_;  // pidfd of the child, -1 when the kernel has none

  std::mutex in_mu_;  // guards in_fd_
  int in_fd_;

  std::mutex state_mu_;  // guards the fields below
  bool reaped_ = false;
  bool killed_ = false;
  ExitStatus status_;
};

// Starts a child process as `opts` says. The error names the program and the cause, for
// example "无法启动 java：No such file or directory". Children are forked by one thread
// of the process, made by the first start and named kSpawnerThreadName; a first start
// the system gives no thread for fails with ThreadStartError()'s text as the cause.
Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& opts);
inline constexpr char kSpawnerThreadName[] = "th-spawner";

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> CurrentEnvironment();

}  // namespace th::platform
