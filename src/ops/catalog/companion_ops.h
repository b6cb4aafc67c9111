// The companion's part of the catalog: the companion service of the application and the
// adapter through which it sees the instance manager's servers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companion/service.h"
#include "util/json.h"

namespace th::inst {
class Manager;
}
namespace th::chatai {
class Companions;
struct Finished;
}  // namespace th::chatai

namespace th::ops {
struct Caller;
}

namespace th::ops::catalog {

// The manager's instances as the companion service sees them. The manager must outlive
// the adapter. Safe from any thread.
class companionInstances : public companion::Instances {
 public:
  explicit companionInstances(inst::Manager& mgr) : mgr_(mgr) {}
  // The manager's lookup error unchanged for an unknown name.
  Result<companion::InstInfo> Info(const std::string& name) override;
  // One console line; an unknown instance or one without a console is ignored.
  void Log(const std::string& name, const std::string& text) override;
  // In the manager's order.
  std::vector<std::string> Names() override;

 private:
  inst::Manager& mgr_;
};

// The client name the link announces: the program's name and version.
std::string companionClientName();

// The companion service of the application: over `mgr`, with the program's client name,
// `onFinish` (may be empty) for the finished tasks, and every other dependency at its
// default (the process bus, no log sink) unless `adjust` (may be empty) changes it.
std::shared_ptr<companion::Service> NewCompanion(
    inst::Manager& mgr, std::function<void(const companion::Finished&)> onFinish = nullptr,
    const std::function<void(companion::Deps&)>& adjust = nullptr);

struct cat;

// A companion service error as an operation error: its code becomes the status.
Error companionErr(const Error& err);
// The name rules of a new companion on `inst`: the service's, and no clash with an
// in-game AI prefix or alias that begins with an at sign (letter case ignored).
Status checkCompanionName(const cat& c, const std::string& inst, const std::string& name);
// The companion view of `inst` with the AI, in-game AI and caller facts.
Result<OrderedJson> companionView(const cat& c, const Caller& caller, const std::string& inst);

// The companion service as the chat AI sees it.
std::shared_ptr<chatai::Companions> chatCompanions(std::shared_ptr<companion::Service> svc);
// A finished task in the chat AI's words.
chatai::Finished chatFinished(const companion::Finished& f);

}  // namespace th::ops::catalog
