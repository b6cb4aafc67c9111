// The desktop window that shows the web interface, behind a small interface so that the
// start-up code does not depend on a window toolkit: the program built with WebKitGTK
// shows its own window, a program built without it (or a computer without a desktop)
// gets the host without a window, and the start-up code then opens the browser.
//
// Run is called once, on the main thread, and keeps that thread until the window is
// gone. Everything the window touches besides is passed in as functions, which the
// window calls on its own thread (the quit wait on a thread of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace th::platform {

struct WindowStart {
  std::string url;  // the start address, with the access token
  int port = 0;     // the app's port: http://127.0.0.1:<port> is the only origin shown
  bool minimized = false;  // start in the tray (minimised when there is no tray)
  std::string boot_id;     // set in every page as window.__TH_BOOT
  std::string title = "Tarnhold · MC 一键开服";
  std::string chrome_color;  // the page's last title-bar colour ("#rrggbb"), or empty
  std::vector<std::string_view> icons_png;  // the program's icon at several sizes
  // Writes the tray's icon (a PNG file) and answers its path; "" when there is none.
  std::function<std::string()> tray_icon_file;
  // Blocks until a quit request arrives; the window then removes its tray icon and goes.
  std::function<void()> wait_quit;
  std::function<bool()> minimize_to_tray;  // the current setting
  std::function<int()> running_count;      // servers whose state is not "stopped"
  // Told the native window id once the window exists (0 when it is gone), so that
  // dialogs of the program can stay in front of it.
  std::function<void(uint64_t)> publish_window;
  std::string opener = "xdg-open";  // opens outside links in the default browser
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Shows the window and runs it until it is closed or quit: true. False when no window
  // could be shown (no desktop, the toolkit failed); the caller opens the browser.
  virtual bool Run(const WindowStart& start) = 0;
};

// The host without a window: Run answers false at once.
std::unique_ptr<WindowHost> NoWindowHost();

// The window lives in a module of its own beside the executable, built where WebKitGTK
// was found. The program opens it only when it is about to show a window, so that runs
// without one (-nogui, -mcp) never load the window toolkit and all it pulls in.
inline constexpr const char* kWindowModule = "tarnhold-window.so";
// What the module exports: a new host, or null when the module was built against other
// headers than the caller (`stamp` is the caller's TH_WINDOW_STAMP, a digest of the
// headers the two share, which the build computes). A program updated alone thus never
// runs an older module.
inline constexpr const char* kWindowModuleEntry = "th_window_host";
using WindowModuleEntry = WindowHost*(const char* stamp);

// The host of the module beside the executable; NoWindowHost when there is none or it
// cannot be loaded (logged). Call it only when a window is to be shown.
std::unique_ptr<WindowHost> LoadWindowHost();

}  // namespace th::platform
