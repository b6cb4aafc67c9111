// The display label of a launch candidate: kept apart from the jar readers because it
// needs the core registry's display names.
#include "inst/server_jar.h"
#include "mcsrc/registry.h"

namespace th::inst {

std::string targetLabel(const AdoptTarget& c) {
  std::string core = "没认出来的服务端";
  for (const auto& info : mcsrc::Cores()) {
    if (info.ID == c.Core) core = info.Name;
  }
  if (c.Target.starts_with("jar:")) {
    std::string label = c.Target.substr(4) + "（" + core;
    if (!c.MC.empty()) label += " " + c.MC;
    return label + "）";
  }
  std::string label = core;
  if (!c.Build.empty()) label += " " + c.Build;
  if (!c.MC.empty()) label += "（Minecraft " + c.MC + "）";
  return label;
}

}  // namespace th::inst
