// The tray icon of the desktop window (Ayatana AppIndicator, in builds that found it):
// an icon in the desktop's status area with a menu of two entries, "打开 Tarnhold"
// and "全部停止并退出". Tray hosts show the menu on a click; a middle click opens the
// window. Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace th::platform {

class Tray {
 public:
  virtual ~Tray() = default;
  // Whether a status area shows the icon now. It can come and go (the desktop's panel
  // restarting); the icon returns by itself when a status area appears again.
  virtual bool Active() const = 0;
  // Takes the icon away for good.
  virtual void Remove() = 0;
};

// The tray with `icon_path` (a PNG file; empty: a generic icon) and `tooltip`;
// `on_open` and `on_quit` run when the entries are chosen. Null in builds without a
// tray library.
std::unique_ptr<Tray> MakeTray(const std::string& icon_path, const std::string& tooltip,
                               std::function<void()> on_open, std::function<void()> on_quit);

}  // namespace th::platform
