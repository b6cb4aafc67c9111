#include "platform/job_guardian.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace th::platform {

namespace {

// The table lives in static storage: the guardian never allocates.
constexpr int kGuardianSlots = 8192;
pid_t g_guardian_groups[kGuardianSlots];

}  // namespace

void RunJobGuardian(int ctl) {
  setpgid(0, 0);  // keep terminal signals meant for the application away from us
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ign, nullptr);
  // Hold nothing of the application's but the control pipe.
  if (ctl > 0) close_range(0, ctl - 1, 0);
  close_range(ctl + 1, ~0U, 0);

  int used = 0;
  GuardianRecord rec;
  for (;;) {
    ssize_t n = read(ctl, &rec, sizeof rec);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof rec)) break;  // the application is gone
    if (rec > 0) {
      if (used < kGuardianSlots) g_guardian_groups[used++] = rec;
    } else {
      for (int i = 0; i < used; ++i) {
        if (g_guardian_groups[i] == -rec) {
          g_guardian_groups[i] = g_guardian_groups[--used];
          break;
        }
      }
    }
  }
  for (int i = 0; i < used; ++i) kill(-g_guardian_groups[i], SIGKILL);
  _exit(0);
}

}  // namespace th::platform
