/*
 * Gives each fuzz process one scratch folder and a way to check what extraction left in it. The
 * first call to ScratchDir builds the folder: it prefers /dev/shm, first clears folders left by
 * processes that have died, then makes the folder named after this process's pid. A function-local
 * static removes the folder at normal exit. WriteScratch and WalkTree both work inside it.
 */
#include "fuzz_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace th::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tarnhold-fuzz-";

// A run that crashed leaves its folder behind; folders of processes that are gone go.
void SweepStale(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // A name with no number after the prefix parses as 0 and is skipped by the pid > 0 test.
    long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    // Signal 0 only probes for the process. Only ESRCH means it is gone, so a live process of
    // another user (EPERM) keeps its folder.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

fs::path MakeScratch() {
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  SweepStale(base);
  fs::path dir = base / (std::string(kPrefix) + std::to_string(::getpid()));
  // Clears a folder left by an earlier process that had this same pid, which the sweep keeps
  // because this pid is alive.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make scratch folder %s: %s\n", dir.c_str(), ec.message().c_str());
    std::abort();
  }
  return dir;
}

struct Scratch {
  fs::path dir = MakeScratch();
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

const fs::path& ScratchDir() {
  // An abort skips this destructor, so the folder stays until a later run's sweep removes it.
  static Scratch scratch;
  return scratch.dir;
}

fs::path WriteScratch(std::string_view name, std::string_view bytes) {
  fs::path path = ScratchDir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

Walk WalkTree(const std::filesystem::path& dest,
              const std::function<void(const std::filesystem::path& rel)>& each) {
  namespace fs = std::filesystem;
  Walk w;
  std::error_code ec;
  if (!fs::exists(dest, ec)) return w;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a link to a directory counts as one non-plain file.
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st)) continue;
    ++w.files;
    if (fs::is_regular_file(st)) {
      w.bytes += fs::file_size(it->path(), ec);
    } else {
      w.not_plain = true;
    }
    each(fs::relative(it->path(), dest, ec));
  }
  return w;
}

}  // namespace th::fuzz
