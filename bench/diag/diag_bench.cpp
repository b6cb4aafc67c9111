// The troubleshooting reads on large inputs: a keyword search of a 100 MB latest.log (the
// first 64 MiB are scanned), a 1000-line tail of it, and Analyze of a full 3000-line
// Forge console. Prints the median wall time of each and how far each raised the peak
// resident memory above what the process held before it.
// Goal: the search under 1 s, memory growth under 16 MiB.
//
//   build/bench/diag/diag_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "ops/catalog/log_read.h"

namespace {

namespace fs = std::filesystem;

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)::write(fd, "5", 1);
  ::close(fd);
}

struct Figure {
  double median_ms;
  long growth_kib;
};

Figure Measure(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  long growth = 0;
  for (int i = 0; i < runs; ++i) {
    ResetPeak();
    long before = StatusKiB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], growth};
}

// A Forge server log of about `bytes`: ordinary lines, warnings and now and then an
// exception with its stack, and one line to find near the end of the scanned part.
void WriteLog(const fs::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  size_t written = 0;
  int n = 0;
  while (written < bytes) {
    chunk.clear();
    for (int k = 0; k < 1000; ++k, ++n) {
      if (n % 97 == 0) {
        chunk +=
            "[12:00:01] [Server thread/WARN] [minecraft/MinecraftServer]: Can't keep up! Is the "
            "server "
            "overloaded? Running 2043ms or 40 ticks behind\n";
      } else if (n % 1009 == 0) {
        chunk +=
            "[12:00:01] [Server thread/ERROR] [minecraft/Entity]: java.lang.NullPointerException: "
            "boom\n";
        for (int s = 0; s < 12; ++s)
          chunk += "\tat net.minecraft.world.entity.Entity.tick(Entity.java:1)\n";
      } else {
        chunk += "[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: 玩家 Steve" +
                 std::to_string(n % 50) + " 在 (12.5, 64.0, -33.1) 放置了方块 minecraft:stone\n";
      }
      if (n == 400000)
        chunk += "[12:00:02] [Server thread/ERROR] [create/]: Needle of the search\n";
    }
    out << chunk;
    written += chunk.size();
  }
}

std::vector<std::string> ForgeConsole() {
  std::vector<std::string> lines = {
      "[Tarnhold] 启动: java -Xmx4096M @libraries/net/minecraftforge/forge/unix_args.txt"};
  for (int n = 0; lines.size() < 2990; ++n) {
    if (n % 50 == 0) {
      lines.push_back(
          "[12:00:01] [modloading-worker-0/WARN] [mixin/]: @Mixin target net.minecraft.client.Foo "
          "was "
          "not found somemod.mixins.json:FooMixin");
    } else if (n % 300 == 0) {
      lines.push_back(
          "[12:00:01] [Server thread/ERROR] [minecraft/Entity]: java.lang.IllegalStateException: "
          "x");
      for (int s = 0; s < 10; ++s)
        lines.push_back("\tat com.example.Mod.tick(Mod.java:" + std::to_string(s) + ")");
    } else {
      lines.push_back(
          "[12:00:00] [main/INFO] "
          "[net.minecraftforge.fml.loading.moddiscovery.ModDiscoverer/SCAN]: "
          "Found mod file mod" +
          std::to_string(n) + "-1.0.jar of type MOD with provider {mods folder locator}");
    }
  }
  lines.push_back("[12:00:03] [main/ERROR]: Missing or unsupported mandatory dependencies:");
  lines.push_back(
      "\tMod ID: 'geckolib', Requested by: 'alexsmobs', Expected range: '[4.2,)', Actual version: "
      "'[MISSING]'");
  lines.push_back("[Tarnhold] 服务器进程已退出（exit status 1）");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("diag_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "latest.log";
  WriteLog(log, 100u * 1000 * 1000);
  std::printf("latest.log: %.1f MB\n", static_cast<double>(fs::file_size(log)) / 1e6);

  size_t hits = 0;
  bool all = true;
  Figure search = Measure(runs, [&] {
    auto r = th::ops::catalog::searchFile(log.string(), "needle", 50, 2);
    hits = r ? r->matches.size() : 0;
    all = r && r->scannedAll;
  });
  std::printf("search (64 MiB scanned): %.0f ms, peak growth %ld KiB, %zu hit(s), scannedAll %s\n",
              search.median_ms, search.growth_kib, hits, all ? "true" : "false");

  size_t tail_lines = 0;
  Figure tail = Measure(runs, [&] {
    auto r = th::ops::catalog::tailFile(log.string(), 1000);
    tail_lines = r ? r->size() : 0;
  });
  std::printf("tail of 1000 lines: %.1f ms, peak growth %ld KiB, %zu lines\n", tail.median_ms,
              tail.growth_kib, tail_lines);

  const std::vector<std::string> console = ForgeConsole();
  size_t findings = 0;
  th::diag::CheckPatterns();
  Figure analyze = Measure(runs, [&] {
    th::diag::Input in{
        .Lines = console, .Core = "forge", .XmxMB = 4096, .RAMMB = 16384, .Port = 25565};
    findings = th::diag::Analyze(in).Findings.size();
  });
  std::printf("Analyze of %zu console lines: %.1f ms, peak growth %ld KiB, %zu finding(s)\n",
              console.size(), analyze.median_ms, analyze.growth_kib, findings);

  fs::remove_all(dir);
  return 0;
}
