// Backs up a generated world (region-like files: sectors of random bytes padded with
// zeros, as compressed chunks are) with zipDirs and with the `zip` program
// (`zip -r -6 -q`), alternating, and prints the best time of each, their ratio and the
// growth of this process's peak memory during the zipDirs runs.
// Goal: zipDirs no slower than zip, memory flat (files stream through the compressor).
//
//   build-x/bench/backup/backup_bench [size-MiB] [runs]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/timed_run.h"
#include "inst/backup.h"
#include "util/crypto.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Region-like files of 8 MiB (the last one shorter) under world/region, plus a few
// small files elsewhere in the world.
void MakeWorld(const fs::path& dir, int64_t bytes) {
  fs::create_directories(dir / "world/region");
  fs::create_directories(dir / "world/data");
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::vector<char> sector(4096);
  for (int i = 0; bytes > 0; ++i) {
    int64_t size = std::min<int64_t>(bytes, 8 << 20);
    std::ofstream out(dir / "world/region" / ("r." + std::to_string(i) + ".0.mca"),
                      std::ios::binary);
    for (int64_t done = 0; done < size; done += sector.size()) {
      for (size_t k = 0; k < 3072; k += 8) {
        uint64_t v = next();
        std::memcpy(sector.data() + k, &v, 8);
      }
      std::fill(sector.begin() + 3072, sector.end(), 0);
      out.write(sector.data(), std::min<int64_t>(sector.size(), size - done));
    }
    bytes -= size;
  }
  for (int i = 0; i < 50; ++i) {
    std::ofstream(dir / "world/data" / ("map_" + std::to_string(i) + ".dat"))
        << std::string(2000, 'm');
  }
}

double RunZip(const fs::path& dir, const fs::path& out) {
  fs::remove(out);
  return th::bench::TimedRun({"zip", "-r", "-6", "-q", out.string(), "world"}, dir.string());
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("th-backup-bench-" + th::util::RandomHex(6));
  MakeWorld(dir, mib << 20);
  const fs::path ours = dir / "ours.zip";
  const fs::path theirs = dir / "zip.zip";

  double best_ours = 1e18, best_zip = 1e18;
  long peak_before = PeakKiB();
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto st = th::inst::zipDirs(dir, {"world"}, ours);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!st.ok()) {
      std::fprintf(stderr, "zipDirs failed: %s\n", st.error().message().c_str());
      return 1;
    }
    best_ours = std::min(best_ours, t);
    double z = RunZip(dir, theirs);
    if (z < 0) {
      std::fprintf(stderr, "zip failed\n");
      return 1;
    }
    best_zip = std::min(best_zip, z);
  }
  long peak_growth = PeakKiB() - peak_before;
  std::printf(
      "world %lld MiB: zipDirs %.2f s (%lld bytes), zip -r -6 %.2f s (%lld bytes), ratio %.2f\n",
      static_cast<long long>(mib), best_ours, static_cast<long long>(fs::file_size(ours)), best_zip,
      static_cast<long long>(fs::file_size(theirs)), best_ours / best_zip);
  std::printf("peak memory growth during the runs: %ld KiB\n", peak_growth);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
