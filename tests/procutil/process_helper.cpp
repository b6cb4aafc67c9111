// A helper program for the "children die with their parent" tests. It starts a child
// through the application's own process code, prints "pid <child> [<grandchild>]" on one
// line and then waits to be killed.
//
//   process_helper server JAVA JAR DIR   the fake server (printed once it is ready)
//   process_helper tree                  sh with a sleeping grandchild in its group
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
  procutil::InitJob();
  platform::ProcessSpec opts;
  opts.env = procutil::CleanEnv();
  procutil::HideWindow(opts);
  if (mode == "server" && argc == 5) {
    opts.program = argv[2];
    opts.args = {"-jar", argv[3], "nogui"};
    opts.dir = argv[4];
    opts.stdin_pipe = true;
  } else if (mode == "tree") {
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
  procutil::AssignToJob(proc->get());
  platform::LineReader reader((*proc)->output_fd());
  std::string line, first;
  while (reader.Next(&line)) {
    if (mode == "tree") {
      first = line;
      break;
    }
    if (line.find("Done (") != std::string::npos) break;
  }
  std::printf("pid %d%s%s\n", (*proc)->pid(), first.empty() ? "" : " ", first.c_str());
  std::fflush(stdout);
  // Keep reading so that the child never blocks on a full pipe; then wait to be killed.
  while (reader.Next(&line)) {
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
