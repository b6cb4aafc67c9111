#include "platform/desktop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/program_path.h"
#include "platform/spawn.h"
#include "platform/words.h"
#include "util/files.h"
#include "util/thread_start.h"

namespace th::platform {

namespace {

constexpr const char* kBoxHeading = "Tarnhold 启动失败：";

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Spawns `argv` with a thread of its own that reaps it and hands its wait status to
// `ended`. The thread starts first: when the system gives none, nothing is spawned.
Result<pid_t> SpawnReaped(const std::vector<std::string>& argv, std::function<void(int)> ended) {
  auto pid = std::make_shared<std::promise<pid_t>>();
  std::shared_future<pid_t> spawned_pid = pid->get_future().share();
  Status reaper = util::StartDetached([spawned_pid, ended = std::move(ended)] {
    const pid_t p = spawned_pid.get();
    if (p <= 0) return;
    const int status = Wait(p);
    if (ended) ended(status);
  });
  if (!reaper) return reaper.error();
  Result<pid_t> spawned = SpawnWithNullInput(argv);
  pid->set_value(spawned ? *spawned : -1);
  return spawned;
}

}  // namespace

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

Status OpenURL(const std::string& url, const std::string& opener) {
  auto pid = SpawnReaped({opener, url}, {});
  if (!pid) return pid.error();
  return Ok();
}

Status OpenFolder(const std::string& path, const std::string& opener,
                  std::chrono::milliseconds limit) {
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> status = ended->get_future();
  auto pid = SpawnReaped({opener, path}, [ended](int st) { ended->set_value(st); });
  if (!pid) return pid.error();
  if (status.wait_for(limit) != std::future_status::ready) return Ok();
  return OpenerOutcome(opener, status.get());
}

Status ShowFolder(const std::string& path, const std::string& opener, bool has_display) {
  const Words& words = SystemWords();
  // Without a desktop the opener would start and show nothing (xdg-open ends with 3).
  if (!has_display) {
    return Error(fmt::format("{}，没法在这里打开文件夹。它在：{}", words.no_desktop, path), 409);
  }
  if (!ResolveProgram(opener)) {
    return Error(fmt::format("{}，没法在这里打开文件夹。它在：{}", words.no_folder_opener, path),
                 409);
  }
  if (Status s = OpenFolder(path, opener); !s) {
    return Error::Wrap(fmt::format("打不开文件夹：{}。它在：{}", s.error().message(), path),
                       s.error());
  }
  return Ok();
}

std::vector<std::string> ErrorBoxArgv(const std::string& dialog, const std::string& message) {
  // The dialog turns backslash sequences of its text into characters; doubling each
  // backslash keeps the message as written. Markup is off, so < and & show as they are.
  std::string text = "--text=";
  text.append(kBoxHeading);
  text.push_back('\n');
  for (char c : message) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return {dialog, "--error", "--no-markup", "--title=Tarnhold", std::move(text)};
}

void ShowStartupError(const std::string& message, const std::string& dialog) {
  std::fprintf(stderr, "%s%s\n", kBoxHeading, message.c_str());
  std::fflush(stderr);
  if (!HasDisplay()) return;
  auto pid = SpawnWithNullInput(ErrorBoxArgv(dialog, message));
  if (pid) Wait(*pid);
}

}  // namespace th::platform
