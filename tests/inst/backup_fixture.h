// Shared by the backup tests: zip inspection and making, folder trees, and a data root
// with one stopped server.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "inst/backup.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "platform/spawn.h"
#include "support/eventually.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst::testing {

namespace fs = std::filesystem;

// `n` bytes that do not compress (the same for the same seed).
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Saved-game-like text: the same tags over and over with changing numbers.
inline std::string Tags(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "{Pos:[" + std::to_string(i * 7 % 1000) + "d],id:\"minecraft:zombie\",Health:20f}";
  }
  s.resize(n);
  return s;
}

// Holds this process's file size limit at `bytes` while in scope: a write beyond it
// fails with EFBIG (the signal it would raise is ignored), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    const rlimit lower = {.rlim_cur = bytes, .rlim_max = old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// The exit code of a program run with its output discarded, or -1.
inline int ExitCodeOf(const std::vector<std::string>& argv) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = platform::SpawnWithNullInput(argv, null, null);
  ::close(null);
  if (!pid) return -1;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Zip inspection ----

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t dos_time = 0xFFFF;
  uint16_t dos_date = 0xFFFF;
  uint16_t extra_len = 0xFFFF;
  std::string data;
};

inline uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// The central-directory records of a zip file, read byte by byte, with each entry's
// content read back through libzip.
inline std::vector<ZipEntry> ReadZip(const fs::path& path) {
  std::string bytes = util::ReadFile(path).value();
  std::vector<ZipEntry> out;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    ZipEntry e;
    e.method = U16(bytes, at + 10);
    e.dos_time = U16(bytes, at + 12);
    e.dos_date = U16(bytes, at + 14);
    uint16_t name_len = U16(bytes, at + 28);
    e.extra_len = U16(bytes, at + 30);
    e.name = bytes.substr(at + 46, name_len);
    out.push_back(e);
  }
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  for (auto& e : out) {
    zip_stat_t st;
    zip_stat(z, e.name.c_str(), 0, &st);
    zip_file_t* f = zip_fopen(z, e.name.c_str(), 0);
    e.data.resize(st.size);
    if (f) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return out;
}

// Writes a zip with the given (name, content) entries, names exactly as given (their
// bytes, without the UTF-8 flag), each marked as made on `host` (ZIP_OPSYS_*).
inline void MakeZip(const fs::path& path,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    zip_uint8_t host = ZIP_OPSYS_UNIX) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : files) {
    auto* copy = new std::string(data);  // freed with the process: tests only
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0);
    if (host != ZIP_OPSYS_UNIX) {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, host, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Every regular file below `dir` (relative path → content).
inline std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = util::ReadFile(e.path()).value();
    }
  }
  return out;
}

// A data root with one stopped server "S" (folder servers/s) on a fixed clock.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    root_.Write("servers/s/instance.json",
                R"({"name":"S","core":"paper","mc":"1.20.4","createdAt":"2024-01-01T00:00:00Z"})");
    m_ = NewManager(ManagerOptions{.clock = &clock_, .bus = &bus_});
  }

  fs::path Dir() const { return root_ / "servers/s"; }
  fs::path Backups() const { return root_ / "backups/S"; }
  std::string Stamp() const { return util::FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S"); }
  void World() {
    root_.Write("servers/s/world/level.dat", "level-1");
    root_.Write("servers/s/world/region/r.0.0.mca", std::string(3000, '\x01'));
    root_.Write("servers/s/world_nether/DIM-1/n.dat", "nether");
  }
  std::vector<std::string> Files() const {
    auto list = m_->ListBackups("S");
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    if (list) {
      for (const auto& b : *list) out.push_back(b.file);
    }
    return out;
  }
  // Waits until the old worlds that restores swapped out are removed: that goes on after
  // their answers.
  bool OldWorldsRemoved() const {
    return testsupport::Eventually([&] {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->path().filename().string().find("discard-") != std::string::npos) return false;
      }
      return !ec;
    });
  }
  void KeepCount(int keep) {
    ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                  c.backupKeep = keep;
                  return Ok();
                }).ok());
  }

  TempDir root_;
  util::FakeClock clock_{std::chrono::system_clock::from_time_t(1714570205)};
  events::Bus bus_;
  std::unique_ptr<Manager> m_;
};

}  // namespace th::inst::testing
