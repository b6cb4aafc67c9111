#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "util/files.h"

namespace th::platform {

namespace {

int g_pipe_write = -1;  // written by the signal handler only after it is set

std::mutex& CallbackMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::function<void()>& Callback() {
  static auto* cb = new std::function<void()>();
  return *cb;
}

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  if (g_pipe_write >= 0) (void)!::write(g_pipe_write, &byte, 1);
  errno = saved;
}

void DeliveryLoop(int read_fd) {
  for (;;) {
    char buf[16];
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      std::function<void()> cb;
      {
        std::lock_guard lock(CallbackMutex());
        cb = Callback();
      }
      if (cb) cb();
    }
  }
}

}  // namespace

Status DeliverInterrupts(std::function<void()> on_interrupt) {
  {
    std::lock_guard lock(CallbackMutex());
    Callback() = std::move(on_interrupt);
  }
  static std::once_flag once;
  static Status installed;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      installed = Error("pipe: " + util::ErrnoText(errno));
      return;
    }
    // A full pipe drops the byte instead of blocking the handler; one pending byte
    // already means "interrupted".
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_pipe_write = fds[1];
    std::thread(DeliveryLoop, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
      installed = Error("sigaction: " + util::ErrnoText(errno));
    }
  });
  return installed;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace th::platform
