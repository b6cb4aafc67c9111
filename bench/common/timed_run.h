// TimedRun: runs an outside program (a reference tool a benchmark compares against) with
// argv, optionally in another working folder, and returns its wall time in seconds, or
// -1 when it could not start or failed. TimedRunUsage also gives its peak memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace th::bench {

struct RunUsage {
  double seconds = -1;     // -1: could not start or failed
  long peak_kib = 0;       // the child's peak resident memory
  double cpu_seconds = 0;  // user and system time of all its threads
};

inline RunUsage TimedRunUsage(std::vector<std::string> args, const std::string& workdir = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          ru.ru_maxrss, cpu(ru.ru_utime) + cpu(ru.ru_stime)};
}

inline double TimedRun(std::vector<std::string> args, const std::string& workdir = "") {
  return TimedRunUsage(std::move(args), workdir).seconds;
}

}  // namespace th::bench
