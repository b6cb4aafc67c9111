// The entry of the window module (window_host.h): the program opens the module only when
// it shows a window, and asks it for the host here.
#include <cstring>
#include <type_traits>

#include "platform/gtk/webkit_host.h"

extern "C" __attribute__((visibility("default"))) th::platform::WindowHost* th_window_host(
    const char* stamp) {
  static_assert(std::is_same_v<decltype(&th_window_host), th::platform::WindowModuleEntry*>);
  if (stamp == nullptr || std::strcmp(stamp, TH_WINDOW_STAMP) != 0) return nullptr;
  return th::platform::WebKitWindowHost().release();
}
