// Backs up a generated world with zipDirs, with the `zip` program (`zip -r -6 -q`) and
// with tar and zstd (`tar -I 'zstd -T0' -cf`), then restores it with unzipTo, `unzip -q`
// and `tar -I 'zstd -T0' -xf`, in turn, each in its own process, and prints the median
// wall and CPU time of each, the ratios, the sizes and each one's peak resident memory.
// The zip that zipDirs wrote is checked with `unzip -tq`, and the world that unzipTo
// extracted is compared with the original.
//
// The world: region-like files of 1-8 MiB (4 KiB sectors: a quarter of them repetitive
// NBT-like tags, the rest random bytes as compressed chunks are, padded with zeros) and
// about 5,000 small files (player data, maps, statistics), 1 GiB in all by default.
// Goals: backup wall time at most tar and zstd's, size at most 1.02 of zip's, peak
// memory at most what the backup may hold in buffers on this many cores (12 MiB per core,
// from 40 to 192 MiB) and 16 MiB for the program and its compressors; extraction wall
// time at most 0.35 of unzip's.
//
//   build/bench/backup/backup_bench [size-MiB] [runs]
//   build/bench/backup/backup_bench --zip <server folder> <zip path>     (one backup)
//   build/bench/backup/backup_bench --unzip <zip path> <server folder>   (one extraction)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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
         "b,Pos:[" + std::to_string(rng.Below(300)) + "d," + std::to_string(rng.Below(256)) + "d]}";
  }
  std::memcpy(p, s.data(), n);
}

void Write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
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
    Write(
        world / "region" / ("r." + std::to_string(i % 40) + "." + std::to_string(i / 40) + ".mca"),
        region);
    bytes -= size;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timings {
  std::vector<double> wall, cpu;
  long peak_kib = 0;
  void Add(const th::bench::RunUsage& u) {
    wall.push_back(u.seconds);
    cpu.push_back(u.cpu_seconds);
    peak_kib = std::max(peak_kib, u.peak_kib);
  }
};

// Runs `args`; false (and says so) when it failed. The disk is settled first: what the
// step before wrote reaches it outside the time of this one, which would otherwise pay
// for it in its own flush (ours ends with one; tar's and zip's do not).
bool Run(const char* what, Timings& t, std::vector<std::string> args,
         const std::string& workdir = "") {
  th::bench::TimedRun({"sync"});
  auto u = th::bench::TimedRunUsage(std::move(args), workdir);
  if (u.seconds < 0) {
    std::fprintf(stderr, "%s failed\n", what);
    return false;
  }
  t.Add(u);
  return true;
}

// A title, then a line per tool.
void Section(const char* title,
             std::initializer_list<std::pair<const char*, const Timings*>> tools) {
  std::printf("%s\n", title);
  for (const auto& [what, t] : tools) {
    std::printf("  %-22s %6.2f s wall, %6.1f s CPU, peak RSS %6.1f MiB\n", what, Median(t->wall),
                Median(t->cpu), t->peak_kib / 1024.0);
  }
}

void Fresh(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--zip") == 0) {
    auto st = th::inst::zipDirs(argv[2], {"world"}, argv[3]);
    if (!st.ok()) std::fprintf(stderr, "zipDirs failed: %s\n", st.error().message().c_str());
    return st.ok() ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--unzip") == 0) {
    auto got = th::inst::unzipTo(argv[2], argv[3], {"world"});
    if (!got.ok()) std::fprintf(stderr, "unzipTo failed: %s\n", got.error().message().c_str());
    return got.ok() ? 0 : 1;
  }
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("th-backup-bench-" + th::util::RandomHex(6));
  MakeWorld(dir, mib << 20);
  const fs::path ours = dir / "ours.zip";
  const fs::path theirs = dir / "zip.zip";
  const fs::path tarball = dir / "world.tar.zst";
  const fs::path out = dir / "out";
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string zstd = "zstd -T0";

  Timings zip_ours, zip_zip, zip_tar, unzip_ours, unzip_unzip, unzip_tar;
  for (int r = 0; r < runs; ++r) {
    fs::remove(ours);
    fs::remove(theirs);
    fs::remove(tarball);
    bool ok =
        Run("zipDirs", zip_ours, {self, "--zip", dir.string(), ours.string()}) &&
        Run("zip", zip_zip, {"zip", "-r", "-6", "-q", theirs.string(), "world"}, dir.string()) &&
        Run("tar -c", zip_tar, {"tar", "-I", zstd, "-cf", tarball.string(), "world"}, dir.string());
    Fresh(out / "ours");
    Fresh(out / "unzip");
    Fresh(out / "tar");
    ok = ok &&
         Run("unzipTo", unzip_ours, {self, "--unzip", ours.string(), (out / "ours").string()}) &&
         Run("unzip", unzip_unzip,
             {"unzip", "-q", theirs.string(), "-d", (out / "unzip").string()}) &&
         Run("tar -x", unzip_tar,
             {"tar", "-I", zstd, "-xf", tarball.string(), "-C", (out / "tar").string()});
    if (!ok) return 1;
    std::printf(
        "run %d: backup %.2f / zip %.2f / tar+zstd %.2f s; restore %.2f / unzip %.2f / tar+zstd "
        "%.2f s\n",
        r + 1, zip_ours.wall.back(), zip_zip.wall.back(), zip_tar.wall.back(),
        unzip_ours.wall.back(), unzip_unzip.wall.back(), unzip_tar.wall.back());
  }
  const bool tested = th::bench::TimedRun({"unzip", "-tq", ours.string()}) >= 0;
  const bool same = th::bench::TimedRun({"diff", "-rq", (dir / "world").string(),
                                         (out / "ours" / "world").string()}) >= 0;
  const double size_ours = static_cast<double>(fs::file_size(ours));
  const double size_zip = static_cast<double>(fs::file_size(theirs));
  const double size_tar = static_cast<double>(fs::file_size(tarball));
  const double backup_ratio = Median(zip_ours.wall) / Median(zip_tar.wall);
  const double size_ratio = size_ours / size_zip;
  const double restore_ratio = Median(unzip_ours.wall) / Median(unzip_unzip.wall);
  std::printf("world %lld MiB, %d runs (medians), %u cores\n", static_cast<long long>(mib), runs,
              std::thread::hardware_concurrency());
  Section("backup:",
          {{"zipDirs", &zip_ours}, {"zip -r -6", &zip_zip}, {"tar -I 'zstd -T0' -c", &zip_tar}});
  std::printf("  zipDirs / tar+zstd %.2f (goal <= 1.00), zipDirs / zip %.2f\n", backup_ratio,
              Median(zip_ours.wall) / Median(zip_zip.wall));
  std::printf(
      "  size: zipDirs %.0f, zip %.0f, tar+zstd %.0f bytes; zipDirs / zip %.4f (goal <= 1.02)\n",
      size_ours, size_zip, size_tar, size_ratio);
  Section(
      "restore (extraction):",
      {{"unzipTo", &unzip_ours}, {"unzip", &unzip_unzip}, {"tar -I 'zstd -T0' -x", &unzip_tar}});
  std::printf("  unzipTo / unzip %.2f (goal <= 0.35), unzipTo / tar+zstd %.2f\n", restore_ratio,
              Median(unzip_ours.wall) / Median(unzip_tar.wall));
  const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  const long peak_goal_mib = std::clamp(12 * cores, 40L, 192L) + 16;
  std::printf("peak RSS of zipDirs %.1f MiB (goal <= %ld)\n", zip_ours.peak_kib / 1024.0,
              peak_goal_mib);
  std::printf("unzip -tq on zipDirs' zip: %s; unzipTo's world %s\n", tested ? "ok" : "FAILED",
              same ? "equals the original" : "DIFFERS");
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool pass = tested && same && backup_ratio <= 1.0 && size_ratio <= 1.02 &&
                    restore_ratio <= 0.35 && zip_ours.peak_kib <= peak_goal_mib * 1024;
  return pass ? 0 : 1;
}
