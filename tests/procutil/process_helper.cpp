// A helper program for the "children die with their parent" tests. It starts a child
// through the application's own process code, prints "pid <child> [<grandchild>]" on one
// line and then waits to be killed.
//
//   process_helper server JAVA JAR DIR   the fake server (printed once it is ready)
//   process_helper tree                  sh with a sleeping grandchild in its group
//   process_helper late-job              the tree started before the job is made; after
//                                        the line, once a line comes on standard input,
//                                        the job (with the guardian forked when none lies
//                                        beside the helper) and the tree's group in it,
//                                        then at once a kill of the helper's own group
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/process_lines.h"
#include "procutil/procutil.h"

using namespace th;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  const bool late = mode == "late-job";
  if (!late) procutil::InitJob();
  platform::ProcessSpec opts;
  opts.env = procutil::CleanEnv();
  procutil::HideWindow(opts);
  if (mode == "server" && argc == 5) {
    opts.program = argv[2];
    opts.args = {"-jar", argv[3], "nogui"};
    opts.dir = argv[4];
    opts.stdin_pipe = true;
  } else if (mode == "tree" || late) {
    opts.program = "/bin/sh";
    opts.args = {"-c", "sleep 60 & echo $!; wait"};
  } else {
    return 2;
  }
  auto proc = platform::StartProcess(opts);
  if (!proc) {
    std::fprintf(stderr, "%s\n", proc.error().message().c_str());
    return 1;
  }
  if (!late) procutil::AssignToJob(proc->get());
  platform::LineReader reader((*proc)->output_fd());
  std::string line, first;
  while (reader.Next(&line)) {
    if (mode != "server") {
      first = line;
      break;
    }
    if (line.find("Done (") != std::string::npos) break;
  }
  std::printf("pid %d%s%s\n", (*proc)->pid(), first.empty() ? "" : " ", first.c_str());
  std::fflush(stdout);
  if (late) {
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
    procutil::InitJob();
    procutil::AssignToJob(proc->get());
    ::kill(0, SIGKILL);
  }
  // Keep reading so that the child never blocks on a full pipe; then wait to be killed.
  while (reader.Next(&line)) {
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
