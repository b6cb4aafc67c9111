/*
 * Describes the two supported platforms as JavaPlatform values: program names, download-source
 * keywords, archive kind and message wording. HostPlatform picks one at compile time.
 */
#include "java/java_platform.h"

namespace th::java {

JavaPlatform LinuxX64() {
  return JavaPlatform{
      .exe_name = "java",
      .manual_names = {"java"},
      .fold_case = false,
      .exe_shown = "bin/java",
      .adoptium_os = "linux",
      .adoptium_arch = "x64",
      .mojang_platform = "linux",
      .archive_suffix = ".tar.gz",
      .archive_word = "tar.gz",
      .label = "Linux 64 位",
      .exec_bits = true,
  };
}

JavaPlatform WindowsX64() {
  return JavaPlatform{
      .exe_name = "java.exe",
      .manual_names = {"java.exe", "javaw.exe"},
      .fold_case = true,
      .exe_shown = "bin\\java.exe",
      .adoptium_os = "windows",
      .adoptium_arch = "x64",
      .mojang_platform = "windows-x64",
      .archive_suffix = ".zip",
      .archive_word = "zip",
      .label = "Windows 64 位",
      .exec_bits = false,
  };
}

// Any build without _WIN32 gets the Linux x64 description.
JavaPlatform HostPlatform() {
#ifdef _WIN32
  return WindowsX64();
#else
  return LinuxX64();
#endif
}

}  // namespace th::java
