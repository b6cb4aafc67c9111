/*
 * Finds a program's file by PATH search, trying each directory in order and taking the first
 * executable regular file.
 */
#include "platform/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/text.h"

namespace th::platform {

std::optional<std::string> ResolveProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : util::Split(path ? path : "/usr/bin:/bin", ":")) {
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace th::platform
