// Archives at the 4 GiB limits of the zip format, checked by the readers people use:
// Info-ZIP's unzip, Python's zipfile and bsdtar. The archives hold zeros, which the
// writers leave as holes, so a row of 4 GiB costs little disk and no memory; each lives in
// a BigFolder, which also removes what a killed earlier run left.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/spawn.h"
#include "support/scoped_temp_dir.h"

namespace th::testsupport {

inline constexpr uint64_t kZipLimit = 0xFFFFFFFFull;

// The CRC-32 of `n` zero bytes, from the CRCs of runs of a power of two.
inline uint32_t ZerosCrc(uint64_t n) {
  uLong crc = crc32(0, nullptr, 0);
  uLong run = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);  // of 2^0 zeros
  for (uint64_t len = 1; n != 0; len <<= 1, n >>= 1) {
    if (n & 1) crc = crc32_combine(crc, run, static_cast<z_off_t>(len));
    run = crc32_combine(run, run, static_cast<z_off_t>(len));
  }
  return static_cast<uint32_t>(crc);
}

// A folder for archives of 4 GiB in the temporary folder, named after the test process.
// Made, it first removes the folders of processes that no longer run (a run killed
// midway), here and in /dev/shm, where earlier versions of these tests wrote.
class BigFolder {
 public:
  BigFolder() {
    namespace fs = std::filesystem;
    ScopedTempDir::RemoveLeftOvers(fs::temp_directory_path(), kPrefix);
    ScopedTempDir::RemoveLeftOvers("/dev/shm", kPrefix);
    path_ = fs::temp_directory_path() /
            fmt::format("{}{}-{}", kPrefix, ::getpid(), std::random_device()());
    fs::create_directories(path_);
  }
  ~BigFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BigFolder(const BigFolder&) = delete;
  BigFolder& operator=(const BigFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::string_view kPrefix = "th-zip64-";
  std::filesystem::path path_;
};

// A program started with its output discarded; Wait() gives its exit code (or -1).
class Started {
 public:
  explicit Started(const std::vector<std::string>& argv) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = platform::SpawnWithNullInput(argv, null, null);
    ::close(null);
    if (pid) pid_ = *pid;
  }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Started() { Wait(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  pid_t pid_ = -1;
};

// What one entry must be, as "name|size|compressed size|local header offset".
inline std::string EntryLine(std::string_view name, uint64_t size, uint64_t comp, uint64_t at) {
  return fmt::format("{}|{}|{}|{}", name, size, comp, at);
}

// unzip -t (reads and checks every entry's data), Python's zipfile (lists the archive
// and opens every entry, which reads its local header; the listing must be `want`) and
// bsdtar -t, started at once; Wait() checks each.
class OutsideReaders {
 public:
  OutsideReaders(const std::filesystem::path& zip, const std::vector<std::string>& want)
      : unzip_({"unzip", "-tq", zip.string()}),
        python_(PythonArgv(zip, want)),
        bsdtar_({"bsdtar", "-tf", zip.string()}) {}

  void ExpectAllRead() {
    EXPECT_EQ(unzip_.Wait(), 0) << "unzip -t";
    EXPECT_EQ(python_.Wait(), 0) << "zipfile";
    EXPECT_EQ(bsdtar_.Wait(), 0) << "bsdtar -t";
  }

 private:
  static std::vector<std::string> PythonArgv(const std::filesystem::path& zip,
                                             const std::vector<std::string>& want) {
    std::vector<std::string> argv = {"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    got = ["%s|%d|%d|%d" % (i.filename, i.file_size, i.compress_size, i.header_offset)
           for i in z.infolist()]
    for i in z.infolist():
        with z.open(i):
            pass
sys.exit(0 if got == sys.argv[2:] else 3)
)",
                                     zip.string()};
    argv.insert(argv.end(), want.begin(), want.end());
    return argv;
  }

  Started unzip_, python_, bsdtar_;
};

}  // namespace th::testsupport
