// Recognising the start scripts this program writes ("run.bat" and "run.sh", also as
// its earlier name wrote "run.bat"), apart from the writers so that the folder readers
// need nothing else of the launch configuration.
#include <fmt/format.h>

#include "inst/launch.h"
#include "inst/run_sh.h"

namespace th::inst {

bool IsOurRunBat(std::string_view bytes) {
  // The end of the title line and the change to the script's folder.
  constexpr std::string_view kLine5 = "\r\ncd /d \"%~dp0\"";
  return bytes.find(fmt::format(" - Tarnhold{}", kLine5)) != std::string_view::npos ||
         bytes.find(fmt::format(" - Varnstead{}", kLine5)) != std::string_view::npos;
}

bool IsOurRunSh(std::string_view bytes) {
  return bytes.find(" - Tarnhold\ncd \"$(dirname -- \"$0\")\"") != std::string_view::npos;
}

}  // namespace th::inst
