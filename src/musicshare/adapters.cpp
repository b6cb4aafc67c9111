// The instance manager and the tunnel manager as the service sees them.
#include "inst/manager.h"
#include "musicshare/service.h"
#include "tunnel/manager.h"

namespace th::musicshare {

// Presents instances and tunnels to the service by forwarding to `m`. Lookups by name go through
// m.Get, whose error is returned unchanged, and the found instance's fields are copied into the
// service's own shapes.
Result<std::shared_ptr<procutil::Console>> managerInstances::Console(const std::string& name) {
  auto in = m.Get(name);
  if (!in) return in.error();
  return (*in)->Console;
}

Result<InstInfo> managerInstances::Info(const std::string& name) {
  auto in = m.Get(name);
  if (!in) return in.error();
  // Name, Core and MC come from one snapshot, while Status, online players and PID are each read
  // by separate calls.
  const inst::Settings s = (*in)->SettingsSnapshot();
  return InstInfo{.Name = s.Name,
                  .Dir = (*in)->Dir,
                  .Core = s.Core,
                  .MC = s.MC,
                  .Status = (*in)->Status(),
                  .Online = (*in)->OnlinePlayers(),
                  .PID = (*in)->PID()};
}

std::vector<std::string> managerInstances::Names() {
  std::vector<std::string> out;
  for (const auto& in : m.List()) out.push_back(in->Name);
  return out;
}

std::vector<tunnel::Status> managerTunnels::List() { return m.List(); }

}  // namespace th::musicshare
