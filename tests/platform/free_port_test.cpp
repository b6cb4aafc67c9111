// FreePort, the tests' own ports (support/free_port.h): a port handed to one test process
// is handed to no other while the first lives, even though nothing listens on it yet, and
// the ports the program picks by itself are never handed out.
#include "support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace th::testsupport {
namespace {

// FreePortIn(first, last) run in a child process: whether it found a port.
bool ChildFindsOne(int first, int last) {
  pid_t pid = fork();
  if (pid == 0) _exit(FreePortIn(first, last) != 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FreePort, APortIsHandedToOneProcessOnly) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // Nothing listens on it: only the reservation keeps it from the others.
  EXPECT_EQ(BindAndRelease(port), port);
  EXPECT_FALSE(ChildFindsOne(port, port + 1));
  EXPECT_EQ(FreePortIn(port, port + 1), 0);
}

TEST(FreePort, TheProgramsOwnPortsAreLeftOut) {
  for (int port : {24470, 24480, 25565, 27333}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(FreePortIn(port, port + 1), 0);
  }
}

}  // namespace
}  // namespace th::testsupport
