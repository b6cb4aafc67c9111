#include "ops/catalog/companion_ops.h"

#include "inst/instance.h"
#include "inst/manager.h"
#include "procutil/console.h"
#include "update/update.h"

namespace th::ops::catalog {

Result<companion::InstInfo> companionInstances::Info(const std::string& name) {
  auto in = mgr_.Get(name);
  if (!in) return in.error();
  const inst::Settings s = (*in)->SettingsSnapshot();
  return companion::InstInfo{.Name = s.Name,
                             .Dir = (*in)->Dir,
                             .Core = s.Core,
                             .MC = s.MC,
                             .Build = s.Build,
                             .Status = (*in)->Status(),
                             .Online = (*in)->OnlinePlayers(),
                             .PID = (*in)->PID()};
}

void companionInstances::Log(const std::string& name, const std::string& text) {
  auto in = mgr_.Get(name);
  if (in && (*in)->Console) (*in)->Console->Append(text);
}

std::vector<std::string> companionInstances::Names() {
  std::vector<std::string> out;
  for (const auto& in : mgr_.List()) out.push_back(in->Name);
  return out;
}

std::string companionClientName() { return "Tarnhold " + std::string(update::kVersion); }

std::shared_ptr<companion::Service> NewCompanion(inst::Manager& mgr) {
  return companion::New(companion::Deps{
      .instances = std::make_shared<companionInstances>(mgr),
      .ClientName = companionClientName(),
  });
}

}  // namespace th::ops::catalog
