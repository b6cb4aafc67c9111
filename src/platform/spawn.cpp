#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/error.h"
#include "util/files.h"

extern char** environ;

namespace th::platform {

Result<pid_t> SpawnWithNullInput(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // Only the standard streams go along: a descriptor that a library opened without
  // close-on-exec (or made in another thread without it, between socket and fcntl) would
  // let a browser the opener starts keep the listener or a connection for its whole life.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("无法启动 {}：{}", argv[0], util::ErrnoText(rc));
  return pid;
}

Status OpenerOutcome(const std::string& opener, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Errorf("系统没能打开它（{} 退出码 {}）", opener, code);
}

}  // namespace th::platform
