// What differs between the platforms a portable or installed Java lives on: the name
// of the program, the words each download source uses for the operating system and
// the processor, the kind of archive the builds come in, and the platform's own
// wording in messages.
//
// A JavaPlatform is a plain value; `HostPlatform()` is the one this build runs on.
// The Windows description is kept so that its names and messages stay as users of
// that platform know them.
#pragma once

#include <string>
#include <vector>

namespace th::java {

struct JavaPlatform {
  // The program inside a runtime's "bin" folder ("java", "java.exe").
  std::string exe_name;
  // File names a user may pick by hand.
  std::vector<std::string> manual_names;
  // Whether file names on this platform are compared without regard to letter case.
  bool fold_case = false;
  // The runtime's program relative to its folder, as messages show it.
  std::string exe_shown;

  // The Adoptium mirror's and API's words for the system and the processor.
  std::string adoptium_os;
  std::string adoptium_arch;
  // The game maker's platform key in its runtime list (and in the launcher's
  // runtime folders).
  std::string mojang_platform;
  // The file-name ending of the archives to download and the word messages use for
  // such an archive.
  std::string archive_suffix;
  std::string archive_word;
  // How messages name the platform ("Windows 64 位").
  std::string label;
  // Whether unpacked files keep the executable bits the archive or manifest gives.
  bool exec_bits = false;
};

JavaPlatform LinuxX64();
JavaPlatform WindowsX64();
// The platform this program was built for.
JavaPlatform HostPlatform();

}  // namespace th::java
