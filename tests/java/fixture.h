// Shared helpers of the java tests: fake `java` programs (shell scripts that print a
// given -version banner) and small archives built with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace th::java::test {

namespace fs = std::filesystem;

// Banners as real runtimes print them (on standard error).
inline constexpr const char* kBanner8 =
    "openjdk version \"1.8.0_392\"\n"
    "OpenJDK Runtime Environment (Temurin)(build 1.8.0_392-b08)\n"
    "OpenJDK 64-Bit Server VM (Temurin)(build 25.392-b08, mixed mode)\n";
inline constexpr const char* kBanner17 =
    "openjdk version \"17.0.2\" 2022-01-18\n"
    "OpenJDK Runtime Environment (build 17.0.2+8-86)\n"
    "OpenJDK 64-Bit Server VM (build 17.0.2+8-86, mixed mode, sharing)\n";
inline constexpr const char* kBanner21 =
    "openjdk version \"21\" 2023-09-19\n"
    "OpenJDK Runtime Environment (build 21+35-2513)\n"
    "OpenJDK 64-Bit Server VM (build 21+35-2513, mixed mode, sharing)\n";
inline constexpr const char* kBannerOpenJ9 =
    "openjdk version \"11.0.20.1\" 2023-08-24\n"
    "IBM Semeru Runtime Open Edition 11.0.20.1 (build 11.0.20.1+1)\n"
    "Eclipse OpenJ9 VM 11.0.20.1 (build openj9-0.40.0, JRE 11 Linux amd64-64-Bit "
    "Compressed References 20230824_000000 (JIT enabled, AOT enabled)\n";

// Writes an executable script at `path` (folders made) that prints `banner` to
// standard error and exits with `exit_code`.
void WriteFakeJava(const fs::path& path, const std::string& banner, int exit_code = 0);
// Writes an executable script that never ends; it starts a child of its own first and
// writes that child's pid to `pid_file`.
void WriteHangingJava(const fs::path& path, const fs::path& pid_file);
// A Java home folder `home` whose bin/java prints `banner`.
void MakeJavaHome(const fs::path& home, const std::string& banner);

// One entry of a test archive.
struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // files
  Kind kind = kFile;
  int mode = 0644;
  std::string link;  // symbolic link target, or hard link source (an entry name)
};

// Writes a .tar.gz (or, with `zip`, a .zip) holding `entries` in order.
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries, bool zip = false);
// The archive's bytes.
std::string ArchiveBytes(const std::vector<Entry>& entries, bool zip = false);

// A runtime archive: everything under `top`/ (no top folder when empty), with a
// bin/java printing `banner` and a release file.
std::vector<Entry> RuntimeEntries(const std::string& top, const std::string& banner);

std::string ReadAll(const fs::path& path);

}  // namespace th::java::test
