// The desktop window of the run: picks the window host this build has and starts it
// with what the window needs from the rest of the program (settings, running servers,
// the quit queue, the dialog owner, the icons).
#pragma once

#include <memory>
#include <string>

namespace th::platform {
class WindowHost;
}

namespace th::main {

class QuitQueue;

// The host of this build: the WebKitGTK window of the module beside the program when
// it was built and loads (only now are the window's libraries loaded), else the host
// without a window.
std::unique_ptr<platform::WindowHost> MakeWindowHost();

// Shows the window on the calling (main) thread until it is closed or quit, and
// answers true; false when no window could be shown (the caller opens the browser).
// A quit request taken from `quit` ends the window.
bool OpenWindow(const std::string& url, int port, const std::shared_ptr<QuitQueue>& quit,
                bool minimized);

}  // namespace th::main
