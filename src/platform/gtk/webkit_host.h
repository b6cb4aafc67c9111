// The desktop window built on WebKitGTK (only in builds that found it): a frameless
// GTK window holding one web view on the app's own origin, with the host functions of
// host_calls.h, the close policy of window_rules.h and the tray of tray.h.
#pragma once

#include <memory>

#include "platform/window_host.h"

namespace th::platform {

std::unique_ptr<WindowHost> WebKitWindowHost();

}  // namespace th::platform
