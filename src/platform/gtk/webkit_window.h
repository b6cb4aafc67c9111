// The state of the one WebKitGTK window of a run, shared by the files of this folder.
// Everything here is used on the window thread, except Post (any thread), which runs a
// function there later unless the window is gone by then.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/tray.h"
#include "platform/window_host.h"
#include "platform/window_rules.h"

namespace th::platform {

struct WebKitWindow {
  WindowStart start;
  std::string origin;  // http://127.0.0.1:<port>
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  CloseAsker asker;
  WindowSize min_size;
  bool cloaked = false;    // shown fully transparent until the page is ready
  bool revealed = false;   // the ready reveal ran
  bool iconified = false;  // minimised to the task bar
  // Cleared when the window is destroyed: late posts then do nothing.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Runs `fn` on the window thread unless the window is gone by then. Any thread.
  void Post(std::function<void()> fn);
  // Runs `script` in the page.
  void Eval(const std::string& script);

  bool TrayActive() const { return tray != nullptr && tray->Active(); }
  // The first call after the page is ready (or 3 s): hides a minimized start into the
  // tray and makes the window opaque.
  void Reveal();
  void Restore();    // shown, de-minimised and in front
  void HideToTray();  // hidden into the tray; minimised when there is none
  void Quit();       // the tray icon goes, then the window (which ends the run)
  // The close policy for a close request; true when the window is to go.
  bool CloseRequested();
};

// Runs `fn` on the window thread unless `alive` is cleared by then. Any thread.
void PostToWindow(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> fn);

// Connects the host functions of the page to `w` (window thread).
void BindHostFunctions(WebKitWindow* w, WebKitUserContentManager* content);

// The X11 id of `window`, 0 on other displays or before it is realised.
uint64_t NativeWindowID(GtkWidget* window);

// Runs `fn`, logging instead of letting an exception reach the toolkit.
void Guarded(const char* what, const std::function<void()>& fn);

}  // namespace th::platform
