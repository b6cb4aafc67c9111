// Runs this test binary again as a child process that runs one test only: a child test,
// which skips itself unless the variable it looks for is in its environment. The parent
// kills it hard or waits for it and looks at what it left.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace th::testsupport {

// Starts the child running `test` ("Suite.Name") with this environment and `extra_env`
// ("NAME=value" each), its standard output discarded. Returns its process number, or -1.
inline pid_t SpawnChildTest(const std::string& test, const std::vector<std::string>& extra_env) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? child : -1;
}

// Waits until `ready` holds (as Eventually does), then kills `child` with SIGKILL and
// reaps it whether or not it got there, so that no child outlives a failed check.
// Returns whether it got there; `status` receives the child's wait status.
template <typename Pred>
bool KillChildOnceReady(pid_t child, Pred ready, int* status = nullptr) {
  const bool got_there = Eventually(ready);
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  if (status != nullptr) *status = st;
  return got_there;
}

}  // namespace th::testsupport
