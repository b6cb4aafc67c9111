#include "platform/folder_dialog.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_pipe.h"
#include "platform/spawn.h"
#include "util/files.h"
#include "util/text.h"

namespace th::platform {

namespace {

// Output beyond this is dropped; a folder path is far shorter.
constexpr size_t kMaxOutput = 64 * 1024;

struct Captured {
  int status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
};

// Reads both pipes until each reaches end-of-file.
void Drain(int out_fd, int err_fd, Captured* c) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&c->out, &c->err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        open--;
        continue;
      }
      if (sinks[i]->size() < kMaxOutput) sinks[i]->append(buf, size_t(n));
    }
  }
}

// Runs `argv` with standard input from /dev/null and both outputs captured apart (a
// dialog's toolkit writes warnings to standard error that must not mix with the path).
Result<Captured> Run(const std::vector<std::string>& argv) {
  Fd out_r, out_w, err_r, err_w;
  if (!MakePipe(&out_r, &out_w) || !MakePipe(&err_r, &err_w)) {
    return Errorf("无法启动 {}：{}", argv[0], util::ErrnoText(errno));
  }
  auto pid = SpawnWithNullInput(argv, out_w.get(), err_w.get());
  if (!pid) return pid.error();
  out_w.Reset();
  err_w.Reset();
  Captured c;
  Drain(out_r.get(), err_r.get(), &c);
  while (::waitpid(*pid, &c.status, 0) < 0 && errno == EINTR) {
  }
  return c;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status ?";
}

}  // namespace

std::vector<std::string> FolderDialogArgs(const FolderDialogOptions& opts) {
  std::vector<std::string> args;
  if (opts.kind == FolderDialogKind::kZenity) {
    args = {"--file-selection", "--directory", "--title=" + opts.title};
    if (opts.owner != 0) {
      args.push_back("--modal");
      args.push_back("--attach=" + std::to_string(opts.owner));
    }
  } else {
    args = {"--title", opts.title};
    if (opts.owner != 0) {
      args.push_back("--attach");
      args.push_back(std::to_string(opts.owner));
    }
    args.push_back("--getexistingdirectory");
  }
  return args;
}

Result<std::string> ShowFolderDialog(const FolderDialogOptions& opts) {
  std::vector<std::string> argv = FolderDialogArgs(opts);
  argv.insert(argv.begin(), opts.program);
  auto run = Run(argv);
  if (!run) return run.error();
  const int status = run->status;
  // Both programs end with status 1 when the user closes the dialog without choosing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return std::string();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("{} 出错（{}）：{}", opts.program, StatusText(status), util::TrimSpace(run->err));
  }
  std::string path = run->out;
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (util::TrimSpace(path).empty()) return std::string();
  if (path.front() != '/' || path.find('\n') != std::string::npos) {
    return Errorf("{} 返回的内容读不懂：{:?}", opts.program, run->out);
  }
  return path;
}

}  // namespace th::platform
