// Helpers for tests that start child processes: start the fake game server, read its
// output up to a given text, and check whether a pid is still alive.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fakeserver.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "procutil/procutil.h"

namespace th::testing {

// Starts the fake server in `dir` with the given extra JVM options (e.g.
// "-Dfakeserver.ignoreStop=true"), with an input pipe and merged output.
inline Result<std::unique_ptr<platform::Process>> StartFakeServer(
    const std::string& dir, std::vector<std::string> jvm_options = {}) {
  platform::ProcessSpec opts;
  opts.program = FakeServerJava();
  // A small, quickly starting JVM: the fixture needs neither a big heap nor the optimiser.
  opts.args = {"-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"};
  opts.args.insert(opts.args.end(), jvm_options.begin(), jvm_options.end());
  opts.args.insert(opts.args.end(), {"-jar", FakeServerJar(), "nogui"});
  opts.dir = dir;
  opts.env = procutil::CleanEnv();
  opts.stdin_pipe = true;
  return platform::StartProcess(opts);
}

// Reads lines into `*seen` until one contains `text`; false when the output ended first.
inline bool ReadUntil(platform::LineReader& reader, const std::string& text,
                      std::vector<std::string>* seen = nullptr) {
  std::string line;
  while (reader.Next(&line)) {
    if (seen) seen->push_back(line);
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// True when no live process has this pid (a zombie that nobody reaps counts as gone).
inline bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Waits up to `limit` for ProcessGone(pid).
inline bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace th::testing
