#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "util/files.h"
#include "util/thread_start.h"

namespace th::platform {

namespace {

int g_pipe_write = -1;  // written by the signal handler only after it is set

std::mutex& CallbackMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
// The callbacks of the interrupts and of the show requests.
std::function<void()>& Callback(bool show) {
  static auto* cbs = new std::function<void()>[2];
  return cbs[show ? 1 : 0];
}

void OnSignal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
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
        cb = Callback(buf[i] == SIGUSR1);
      }
      if (cb) cb();
    }
  }
}

// The pipe and its delivery thread, made once; then `signals` go through the pipe.
Status Deliver(std::initializer_list<int> signals) {
  static std::once_flag once;
  static Status made;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      made = Error("pipe: " + util::ErrnoText(errno));
      return;
    }
    // A full pipe drops the byte instead of blocking the handler; one pending byte
    // already means "interrupted".
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    Result<std::thread> loop = util::StartThread(DeliveryLoop, fds[0]);
    if (!loop) {
      // No handler is installed, so the signals keep their usual effect.
      ::close(fds[0]);
      ::close(fds[1]);
      made = loop.error();
      return;
    }
    loop->detach();
    g_pipe_write = fds[1];
  });
  if (!made) return made;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Error("sigaction: " + util::ErrnoText(errno));
  }
  return Ok();
}

}  // namespace

Status DeliverInterrupts(std::function<void()> on_interrupt) {
  {
    std::lock_guard lock(CallbackMutex());
    Callback(false) = std::move(on_interrupt);
  }
  return Deliver({SIGINT, SIGTERM});
}

Status DeliverShowRequests(std::function<void()> on_request) {
  {
    std::lock_guard lock(CallbackMutex());
    Callback(true) = std::move(on_request);
  }
  return Deliver({SIGUSR1});
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace th::platform
