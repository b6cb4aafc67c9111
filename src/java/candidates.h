// Where a scan looks for installed Javas, and the candidate program paths those
// places give. The places are a plain record so that tests can point a scan at
// folders of their own; `HostCandidateSources` reads the real ones of this computer.
// Stateless; any thread may call these.
#pragma once

#include <string>
#include <vector>

#include "java/java_platform.h"

namespace th::java {

struct CandidateSources {
  // Java home folders the system registry names (none on Linux).
  std::vector<std::string> registry_homes;
  // JAVA_HOME ("" when unset).
  std::string java_home;
  // The entries of PATH; each is joined with the program name.
  std::vector<std::string> path_dirs;
  // The game launcher's runtime folders (".minecraft/runtime"); every
  // <folder>/*/<platform key>/* is a candidate.
  std::vector<std::string> launcher_runtime_dirs;
  // Folders whose every sub-folder is a candidate, in order (/usr/lib/jvm, ~/.jdks).
  std::vector<std::string> vendor_dirs;
};

// The places of this computer: the registry, JAVA_HOME, PATH, the launcher's
// runtimes under the home folder, /usr/lib/jvm and ~/.jdks.
CandidateSources HostCandidateSources();

// The candidate paths the places give, in order, not yet checked: a folder stands for
// its bin/<program>, a PATH entry is joined with the program name.
std::vector<std::string> CandidatePaths(const CandidateSources& sources,
                                        const JavaPlatform& platform);

}  // namespace th::java
