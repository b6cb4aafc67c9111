// Backs up a generated world with zipDirs and with the `zip` program (`zip -r -6 -q`),
// alternating, each in its own process, and prints the median wall time of each, their
// ratio, the sizes and their ratio, and each one's peak resident memory. The zip that
// zipDirs wrote is checked with `unzip -tq`.
//
// The world: region-like files of 1-8 MiB (4 KiB sectors: a quarter of them repetitive
// NBT-like tags, the rest random bytes as compressed chunks are, padded with zeros) and
// about 5,000 small files (player data, maps, statistics), 1 GiB in all by default.
// Goal: wall time at most 0.5 of zip's, size at most 1.02 of zip's, peak memory at most
// 64 MiB.
//
//   build/bench/backup/backup_bench [size-MiB] [runs]
//   build/bench/backup/backup_bench --zip <server folder> <zip path>   (one backup)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/timed_run.h"
#include "inst/backup.h"
#include "util/crypto.h"

namespace {

namespace fs = std::filesystem;

class Rng {
 public:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  void Fill(char* p, size_t n) {
    for (size_t k = 0; k < n; k += 8) {
      uint64_t v = Next();
      std::memcpy(p + k, &v, std::min<size_t>(8, n - k));
    }
  }

 private:
  uint64_t state_ = 0x1234567;
};

// NBT-like text: the same tags again and again with changing numbers.
void Tags(Rng& rng, char* p, size_t n) {
  static const char* kinds[] = {"minecraft:stone", "minecraft:dirt", "minecraft:oak_log",
                                "minecraft:zombie", "minecraft:chest"};
  std::string s;
  while (s.size() < n) {
    s += "{id:\"";
    s += kinds[rng.Below(5)];
    s += "\",Count:" + std::to_string(rng.Below(64)) + "b,Slot:" + std::to_string(rng.Below(27)) +
         "b,Pos:[" + std::to_string(rng.Below(300)) + "d," + std::to_string(rng.Below(256)) +
         "d]}";
  }
  std::memcpy(p, s.data(), n);
}

void Write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void MakeWorld(const fs::path& dir, int64_t bytes) {
  Rng rng;
  const fs::path world = dir / "world";
  // About 5,000 small files first.
  int64_t small = 0;
  for (int i = 0; i < 5000; ++i) {
    static const char* folders[] = {"playerdata", "data", "stats", "advancements", "poi"};
    std::string data(512 + rng.Below(8 * 1024), '\0');
    if (i % 2 == 0) {
      Tags(rng, data.data(), data.size());
    } else {
      rng.Fill(data.data(), data.size());  // gzip-packed files do not shrink
    }
    Write(world / folders[i % 5] / ("f" + std::to_string(i) + ".dat"), data);
    small += static_cast<int64_t>(data.size());
  }
  Write(world / "level.dat", std::string(2000, 'l'));
  bytes -= small;
  std::string region;
  for (int i = 0; bytes > 0; ++i) {
    const int64_t size = std::min<int64_t>(bytes, (1 + rng.Below(8)) << 20);
    region.assign(static_cast<size_t>(size), '\0');
    for (int64_t at = 0; at < size; at += 4096) {
      const size_t room = static_cast<size_t>(std::min<int64_t>(4096, size - at));
      if (rng.Below(4) == 0) {
        Tags(rng, region.data() + at, room);
      } else {
        rng.Fill(region.data() + at, std::min<size_t>(room, 1024 + rng.Below(3072)));
      }
    }
    Write(world / "region" / ("r." + std::to_string(i % 40) + "." + std::to_string(i / 40) + ".mca"),
          region);
    bytes -= size;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--zip") == 0) {
    auto st = th::inst::zipDirs(argv[2], {"world"}, argv[3]);
    if (!st.ok()) std::fprintf(stderr, "zipDirs failed: %s\n", st.error().message().c_str());
    return st.ok() ? 0 : 1;
  }
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("th-backup-bench-" + th::util::RandomHex(6));
  MakeWorld(dir, mib << 20);
  const fs::path ours = dir / "ours.zip";
  const fs::path theirs = dir / "zip.zip";
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> t_ours, t_zip;
  long rss_ours = 0, rss_zip = 0;
  for (int r = 0; r < runs; ++r) {
    fs::remove(ours);
    auto a = th::bench::TimedRunUsage({self, "--zip", dir.string(), ours.string()});
    fs::remove(theirs);
    auto b = th::bench::TimedRunUsage({"zip", "-r", "-6", "-q", theirs.string(), "world"},
                                      dir.string());
    if (a.seconds < 0 || b.seconds < 0) {
      std::fprintf(stderr, "%s failed\n", a.seconds < 0 ? "zipDirs" : "zip");
      return 1;
    }
    t_ours.push_back(a.seconds);
    t_zip.push_back(b.seconds);
    rss_ours = std::max(rss_ours, a.peak_kib);
    rss_zip = std::max(rss_zip, b.peak_kib);
    std::printf("run %d: zipDirs %.2f s, zip %.2f s\n", r + 1, a.seconds, b.seconds);
  }
  const bool tested = th::bench::TimedRun({"unzip", "-tq", ours.string()}) >= 0;
  const double size_ours = static_cast<double>(fs::file_size(ours));
  const double size_zip = static_cast<double>(fs::file_size(theirs));
  const double ratio = Median(t_ours) / Median(t_zip);
  std::printf("world %lld MiB, %d runs, %u cores\n", static_cast<long long>(mib), runs,
              std::thread::hardware_concurrency());
  std::printf("wall: zipDirs %.2f s, zip -r -6 %.2f s, ratio %.2f (goal <= 0.50)\n",
              Median(t_ours), Median(t_zip), ratio);
  std::printf("size: zipDirs %.0f bytes, zip %.0f bytes, ratio %.4f (goal <= 1.02)\n", size_ours,
              size_zip, size_ours / size_zip);
  std::printf("peak RSS: zipDirs %.1f MiB (goal <= 64), zip %.1f MiB\n", rss_ours / 1024.0,
              rss_zip / 1024.0);
  std::printf("unzip -tq on zipDirs' zip: %s\n", tested ? "ok" : "FAILED");
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool pass = tested && ratio <= 0.5 && size_ours / size_zip <= 1.02 && rss_ours <= 64 * 1024;
  return pass ? 0 : 1;
}
