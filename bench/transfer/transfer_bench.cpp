// Exports a server of many small files as a handover pack (the world holds them, 500 to a
// folder) and prints the process's memory before, at its peak and a few seconds after the
// export has ended, once the program is idle again. Goal: after an export the program
// goes back to within 8 MiB of what it held before, as it does after a backup.
//
//   build/bench/transfer/transfer_bench [files=30000] [runs=3]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/paths.h"
#include "inst/manager.h"
#include "platform/free_memory.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "transfer/export.h"
#include "util/crypto.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM", "RssAnon").
long StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 30000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  th::platform::KeepFreeMemoryForReuse();  // as the program sets it at start
  char tmpl[] = "/tmp/th-transfer-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  if (!th::app::InitAt(root.string()).ok()) return 1;
  const fs::path dir = root / "servers" / "a";
  fs::create_directories(dir / "world");
  (void)th::util::WriteFile(dir / "instance.json",
                            R"({"name":"alpha","core":"paper","mc":"1.20.4"})");
  (void)th::util::WriteFile(dir / "world" / "level.dat", "LEVEL");
  for (int i = 0; i < files; ++i) {
    const fs::path f =
        dir / "world" / "data" / fmt::format("{:03}", i / 500) / fmt::format("entity-{:06}.dat", i);
    if (i % 500 == 0) fs::create_directories(f.parent_path());
    (void)th::util::WriteFile(f, th::util::RandomHex(100));
  }
  auto m = th::inst::NewManager(th::inst::ManagerOptions{.opener = "true"});
  std::printf("files %d\n", files);
  for (int run = 0; run < runs; ++run) {
    const long before = StatusKiB("VmRSS");
    auto id = th::transfer::ExportAsync(*m, {.Name = "alpha"});
    if (!id) {
      std::printf("export refused: %s\n", id.error().message().c_str());
      return 1;
    }
    auto task = m->Tasks().Get(*id);
    while (!task->Snapshot().ended) std::this_thread::sleep_for(20ms);
    const auto snap = task->Snapshot();
    if (!snap.error.empty()) {
      std::printf("export failed: %s\n", snap.error.c_str());
      return 1;
    }
    const long peak = StatusKiB("VmHWM");
    std::this_thread::sleep_for(th::platform::kReturnMemoryQuiet + 2s);
    const long after = StatusKiB("VmRSS");
    std::printf(
        "run %d: resident before %.1f MiB, peak %.1f MiB, %.0f s after %.1f MiB (anon %.1f MiB), "
        "kept %.1f MiB, goal at most 8 MiB: %s\n",
        run + 1, MiB(before), MiB(peak),
        std::chrono::duration<double>(th::platform::kReturnMemoryQuiet + 2s).count(), MiB(after),
        MiB(StatusKiB("RssAnon")), MiB(after - before),
        after - before <= 8 * 1024 ? "met" : "MISSED");
    fs::remove(snap.result);
  }
  m.reset();
  fs::remove_all(root);
  return 0;
}
