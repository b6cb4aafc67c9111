#include "platform/window_host.h"

namespace th::platform {

namespace {

class NoWindow final : public WindowHost {
 public:
  bool Run(const WindowStart& /*start*/) override { return false; }
};

}  // namespace

std::unique_ptr<WindowHost> NoWindowHost() { return std::make_unique<NoWindow>(); }

}  // namespace th::platform
