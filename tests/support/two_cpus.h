// The first two CPUs this process may run on, for tests that run a child on two CPUs of a
// larger machine (sched_setaffinity in a death test's child).
#pragma once

#include <sched.h>

namespace th::testsupport {

// The mask of the first two CPUs of this thread's own; fewer when it has fewer.
inline cpu_set_t TwoOfOurCpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  cpu_set_t two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return two;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return two;
}

}  // namespace th::testsupport
