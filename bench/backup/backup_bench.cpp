// Backs up a generated world (bench_world.h: four shapes) with zipDirs and with tar and
// zstd (`tar -I 'zstd -T0' -cf`), extracts it with unzipTo, `unzip -q` and tar, and
// restores it whole (the manager's restore of a stopped server over a copy of the world:
// the safety backup, the extraction, the swap; timed from the request to its answer, as a
// user waits for it, with the old world's removal after the answer shown apart), each in
// its own process, on all the CPUs this process may use and on two of them (taskset), runs
// interleaved. `zip -r -6` backs each world up once, for its size and for unzip's
// archive. Prints the median wall and CPU time of each, the ratios against the goals, the
// sizes and zipDirs' peak resident memory; checks zipDirs' zip with `unzip -tq` and the
// extracted world against the original.
//
// Goals for every shape: backup at most tar and zstd's time on six or more CPUs and 1.2 of
// it on two; size at most 1.02 of zip's; extraction at most 0.35 of unzip's time and the
// whole restore at most unzip's on two CPUs; peak memory within what the backup may hold
// in buffers on that many CPUs (DeflatePipeBytes) and 16 MiB for the program and its
// compressors.
//
//   build/bench/backup/backup_bench [size-MiB=256] [runs=3] [shape,...=regions,large,spans,many]
//   build/bench/backup/backup_bench --zip <server folder> <zip path>     (one backup)
//   build/bench/backup/backup_bench --unzip <zip path> <folder>          (one extraction)
//   build/bench/backup/backup_bench --restore-setup <zip path> <server folder> <folder>
//   build/bench/backup/backup_bench --restore <folder>   (after --restore-setup)
//   build/bench/backup/backup_bench --world <folder> <shape> <size-MiB>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/paths.h"
#include "backup/bench_world.h"
#include "common/timed_run.h"
#include "inst/backup.h"
#include "inst/manager.h"
#include "inst/restore_staging.h"
#include "platform/usable_cpus.h"
#include "support/two_cpus.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/deflate_pipe.h"

namespace {

namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Timings {
  std::vector<double> wall, cpu;
  long peak_kib = 0;
  double Wall() const { return Median(wall); }
  double Cpu() const { return Median(cpu); }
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
  t.wall.push_back(u.seconds);
  t.cpu.push_back(u.cpu_seconds);
  t.peak_kib = std::max(t.peak_kib, u.peak_kib);
  return true;
}

void Fresh(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
}

// One CPU setting: the commands' prefix and what the figures are measured as.
struct Setting {
  std::string name;
  std::vector<std::string> prefix;  // taskset, or nothing
  int cpus = 1;
  Timings backup, tar_c, extract, unzip, tar_x, restore;
  std::vector<double> removal;  // the old world's removal after the restore's answer
};

std::vector<std::string> With(const Setting& s, std::vector<std::string> args) {
  std::vector<std::string> all = s.prefix;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

void Line(const char* what, const Timings& t) {
  std::printf("    %-24s %6.2f s wall %6.1f s CPU  peak RSS %6.1f MiB\n", what, t.Wall(), t.Cpu(),
              t.peak_kib / 1024.0);
}

// Prints one setting's figures; false when a goal was missed.
bool Report(const Setting& s, double size_ratio) {
  const double backup = s.backup.Wall() / s.tar_c.Wall();
  const double extract = s.extract.Wall() / s.unzip.Wall();
  const double restore = s.restore.Wall() / s.unzip.Wall();
  const double backup_goal = s.cpus >= 6 ? 1.0 : s.cpus <= 2 ? 1.2 : 0;
  const double restore_goal = s.cpus <= 2 ? 1.0 : 0;
  const long peak_goal = static_cast<long>(th::zip::DeflatePipeBytes(s.cpus) >> 20) + 16;  // MiB
  std::printf("  %s (%d CPUs):\n", s.name.c_str(), s.cpus);
  Line("zipDirs", s.backup);
  Line("tar -I 'zstd -T0' -c", s.tar_c);
  Line("unzipTo", s.extract);
  Line("unzip", s.unzip);
  Line("tar -I 'zstd -T0' -x", s.tar_x);
  Line("restore, to the answer", s.restore);
  std::printf("    %-24s %6.2f s wall, after the answer\n", "old world's removal",
              Median(s.removal));
  const auto goal = [](double v, double g) {
    return g <= 0 ? std::string() : fmt::format(" (goal <= {:.2f}{})", g, v <= g ? "" : ", MISSED");
  };
  std::printf("    backup / tar+zstd %.2f%s; CPU %.2f\n", backup, goal(backup, backup_goal).c_str(),
              s.backup.Cpu() / std::max(s.tar_c.Cpu(), 1e-3));
  std::printf("    extraction / unzip %.2f%s; restore / unzip %.2f%s\n", extract,
              goal(extract, 0.35).c_str(), restore, goal(restore, restore_goal).c_str());
  std::printf("    peak RSS of zipDirs %.1f MiB (goal <= %ld)%s; size / zip -6 %.4f\n",
              s.backup.peak_kib / 1024.0, peak_goal,
              s.backup.peak_kib > peak_goal * 1024 ? " MISSED" : "", size_ratio);
  return (backup_goal <= 0 || backup <= backup_goal) && extract <= 0.35 &&
         (restore_goal <= 0 || restore <= restore_goal) && s.backup.peak_kib <= peak_goal * 1024;
}

// A data root in `folder` with one stopped server "S" whose world is a copy of the one in
// `dir`, and `zip` as its backup kRestored.
constexpr char kRestored[] = "20240101-000000.zip";

bool SetUpRestore(const fs::path& zip, const fs::path& dir, const fs::path& folder) {
  const fs::path root = folder / "root";
  std::error_code ec;
  fs::create_directories(root / "servers/s", ec);
  fs::create_directories(root / "backups/S", ec);
  if (ec || !th::app::InitAt(root.string()).ok() ||
      !th::util::WriteFileAtomic(root / "servers/s/instance.json",
                                 R"({"name":"S","core":"paper","mc":"1.20.4",)"
                                 R"("createdAt":"2024-01-01T00:00:00Z"})")
           .ok()) {
    return false;
  }
  fs::copy(dir / "world", root / "servers/s/world", fs::copy_options::recursive, ec);
  if (!ec) fs::create_hard_link(zip, root / "backups/S" / kRestored, ec);
  return !ec;
}

// Restores kRestored over the world that SetUpRestore made and waits for the old world's
// removal, so that its disk work stays in this step; writes the seconds from the request to
// its answer and those of the removal after it to "<folder>/answered".
bool TimeRestore(const fs::path& folder) {
  if (!th::app::InitAt((folder / "root").string()).ok()) return false;
  std::mutex mu;
  std::condition_variable cv;
  bool removed = false;
  auto m = th::inst::NewManager(
      th::inst::ManagerOptions{.remove_discarded = [&](const fs::path& path, std::stop_token stop) {
        th::inst::removeDiscarded(path, stop);
        std::lock_guard lock(mu);
        removed = true;
        cv.notify_all();
      }});
  const auto start = std::chrono::steady_clock::now();
  auto restored = m->RestoreBackup("S", kRestored);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!restored.ok()) {
    std::fprintf(stderr, "restore failed: %s\n", restored.error().message().c_str());
    return false;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return removed; });
  const double removal =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - seconds;
  return th::util::WriteFileAtomic(folder / "answered", fmt::format("{} {}", seconds, removal))
      .ok();
}

// Times one restore (TimeRestore) in a child of setting `s`, after an untimed set-up.
bool Restore(Setting& s, const std::string& self, const fs::path& zip, const fs::path& dir,
             const fs::path& folder) {
  if (th::bench::TimedRun({self, "--restore-setup", zip.string(), dir.string(), folder.string()}) <
      0) {
    std::fprintf(stderr, "setting the restore up failed\n");
    return false;
  }
  if (!Run("restore", s.restore, With(s, {self, "--restore", folder.string()}))) return false;
  // The child's own time from request to answer stands for the process's.
  auto answered = th::util::ReadFile(folder / "answered");
  if (!answered) return false;
  double seconds = 0, removal = 0;
  if (std::sscanf(answered->c_str(), "%lf %lf", &seconds, &removal) != 2) return false;
  s.restore.wall.back() = seconds;
  s.removal.push_back(removal);
  return true;
}

// Backs up, extracts and restores one world of `shape`; false when a goal was missed or a
// step failed.
bool Shape(const std::string& shape, int64_t mib, int runs, const std::string& self) {
  const fs::path dir = fs::temp_directory_path() / ("th-backup-bench-" + th::util::RandomHex(6));
  // In a child: what this process touches stays in its children's peak memory (posix_spawn
  // shares it until the child's exec), and the world's largest file would count there.
  if (th::bench::TimedRun({self, "--world", dir.string(), shape, std::to_string(mib)}) < 0) {
    std::fprintf(stderr, "making the %s world failed\n", shape.c_str());
    return false;
  }
  const fs::path ours = dir / "ours.zip", theirs = dir / "zip.zip", tarball = dir / "world.tar.zst";
  const fs::path out = dir / "out";
  const std::string zstd = "zstd -T0";
  Timings zip;
  bool ok = Run("zip", zip, {"zip", "-r", "-6", "-q", theirs.string(), "world"}, dir.string());
  const cpu_set_t two = th::testsupport::TwoOfOurCpus();
  std::string two_list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &two)) two_list += (two_list.empty() ? "" : ",") + std::to_string(cpu);
  }
  std::vector<Setting> settings(2);
  settings[0].name = "all CPUs";
  settings[0].cpus = th::platform::UsableCpus();
  settings[1].name = "taskset -c " + two_list;
  settings[1].prefix = {"taskset", "-c", two_list};
  settings[1].cpus = std::min(2, settings[0].cpus);
  for (int r = 0; ok && r < runs; ++r) {
    for (Setting& s : settings) {
      fs::remove(ours);
      fs::remove(tarball);
      Fresh(out);
      ok = ok && Run("zipDirs", s.backup, With(s, {self, "--zip", dir.string(), ours.string()})) &&
           Run("tar -c", s.tar_c, With(s, {"tar", "-I", zstd, "-cf", tarball.string(), "world"}),
               dir.string()) &&
           Run("unzipTo", s.extract,
               With(s, {self, "--unzip", ours.string(), (out / "ours").string()})) &&
           Run("unzip", s.unzip,
               With(s, {"unzip", "-q", theirs.string(), "-d", (out / "unzip").string()})) &&
           Run("tar -x", s.tar_x,
               With(s, {"tar", "-I", zstd, "-xf", tarball.string(), "-C", out.string()})) &&
           Restore(s, self, ours, dir, out / "restore");
    }
  }
  if (!ok) return false;
  const bool tested = th::bench::TimedRun({"unzip", "-tq", ours.string()}) >= 0;
  const bool same = th::bench::TimedRun({"diff", "-rq", (dir / "world").string(),
                                         (out / "ours" / "world").string()}) >= 0;
  const double size_ratio =
      static_cast<double>(fs::file_size(ours)) / static_cast<double>(fs::file_size(theirs));
  std::printf(
      "%s: %lld MiB, %d runs (medians); zip -r -6 %.2f s; size: zipDirs %llu, zip %llu, "
      "tar+zstd %llu bytes; zipDirs / zip %.4f (goal <= 1.02)\n",
      shape.c_str(), static_cast<long long>(mib), runs, zip.Wall(),
      static_cast<unsigned long long>(fs::file_size(ours)),
      static_cast<unsigned long long>(fs::file_size(theirs)),
      static_cast<unsigned long long>(fs::file_size(tarball)), size_ratio);
  bool pass = tested && same && size_ratio <= 1.02;
  for (const Setting& s : settings) pass = Report(s, size_ratio) && pass;
  std::printf("  unzip -tq on zipDirs' zip: %s; unzipTo's world %s\n", tested ? "ok" : "FAILED",
              same ? "equals the original" : "DIFFERS");
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return pass;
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
  if (argc == 5 && std::strcmp(argv[1], "--world") == 0) {
    return th::bench::MakeWorld(argv[2], argv[3], std::atoll(argv[4]) << 20) ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "--restore-setup") == 0) {
    return SetUpRestore(argv[2], argv[3], argv[4]) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--restore") == 0) return TimeRestore(argv[2]) ? 0 : 1;
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string shapes = argc > 3 ? argv[3] : "regions,large,spans,many";
  const std::string self = fs::canonical("/proc/self/exe").string();
  bool pass = true;
  for (const std::string& shape : th::util::Split(shapes, ",")) {
    if (shape != "regions" && shape != "large" && shape != "spans" && shape != "many") {
      std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
      return 2;
    }
    pass = Shape(shape, mib, runs, self) && pass;
  }
  return pass ? 0 : 1;
}
