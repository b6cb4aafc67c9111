#include "java/probe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "java/version.h"
#include "platform/process.h"
#include "procutil/procutil.h"

namespace th::java {
namespace {

// A banner is a few lines; output past this is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;

// Reads the child's output until it ends (true) or the deadline passes (false).
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string* out) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // the pipe is unusable: judge by the exit status
    if (r == 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    if (out->size() < kMaxOutput) out->append(buf, size_t(n));
  }
}

}  // namespace

ProbeResult probeJava(const std::string& path, std::chrono::milliseconds limit) {
  platform::ProcessSpec opts{.program = path, .args = {"-version"}, .env = procutil::CleanEnv()};
  procutil::HideWindow(opts);
  auto proc = platform::StartProcess(opts);
  if (!proc) return {};
  // The limit bounds the program's run, counted once it has started.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  if (!ReadUntil((*proc)->output_fd(), deadline, &output)) {
    (void)(*proc)->Kill();
    (*proc)->Wait();
    return {};
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  auto status = (*proc)->WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    (void)(*proc)->Kill();
    (*proc)->Wait();
    return {};
  }
  if (!status->ok()) return {};
  auto version = BannerVersion(output);
  if (!version) return {};
  int major = runtimeMajor(*version);
  if (major <= 0) return {};
  return ProbeResult{.version = *version, .major = major, .ok = true};
}

}  // namespace th::java
