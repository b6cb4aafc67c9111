/*
 * Carries out the window-thread side of WebKitWindow: queueing work on the GLib main loop behind
 * the shared alive flag, running page scripts, and the show, hide and quit steps. A close request
 * gathers the current facts and hands them to DecideClose. The outcome is to hide the window, to
 * ask the page through a script, or to let the window go after the tray icon is removed.
 * Exceptions from posted work are logged by Guarded instead of reaching GTK.
 */
#include "platform/gtk/webkit_window.h"

#include <exception>

#include "util/log.h"

namespace th::platform {

namespace {

// Allocated once per post and freed by the idle source's destroy notify, so it outlives the
// caller's stack.
struct Posted {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> fn;
};

}  // namespace

void Guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    util::Logf("窗口出错（{}）：{}", what, e.what());
  } catch (...) {
    util::Logf("窗口出错（{}）", what);
  }
}

void PostToWindow(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        // The flag is read when the task runs, not when it was posted, so work queued before the
        // window was destroyed does nothing.
        if (p->alive->load()) Guarded("窗口任务", p->fn);
        // Each post runs at most once; removing the source then triggers the deleter.
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(alive), std::move(fn)}, +[](gpointer data) { delete static_cast<Posted*>(data); });
}

void WebKitWindow::Post(std::function<void()> fn) { PostToWindow(alive, std::move(fn)); }

void WebKitWindow::Eval(const std::string& script) {
  // No callback is passed, so the script's result and any error it throws are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitWindow::Reveal() {
  // Only the first call does anything, whether it comes from the ready signal or the timeout.
  if (revealed) return;
  revealed = true;
  // Without an active tray, a minimized start stays shown rather than vanishing with no way back.
  if (start.minimized && TrayActive()) gtk_widget_hide(window);
  if (cloaked) {
    gtk_widget_set_opacity(window, 1.0);
    cloaked = false;
  }
}

void WebKitWindow::Restore() {
  // Show comes first because HideToTray may have hidden the window; deiconify covers the iconify
  // fallback.
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void WebKitWindow::HideToTray() {
  if (TrayActive()) {
    gtk_widget_hide(window);
  } else {
    gtk_window_iconify(GTK_WINDOW(window));
  }
}

void WebKitWindow::Quit() {
  if (tray) tray->Remove();
  gtk_widget_destroy(window);
}

bool WebKitWindow::CloseRequested() {
  CloseFacts facts;
  // An unset callable counts as false instead of being called.
  facts.minimize_to_tray = start.minimize_to_tray && start.minimize_to_tray();
  facts.tray_active = TrayActive();
  facts.can_ask = true;  // the page is there to be asked as long as the window is
  facts.visible = gtk_widget_get_visible(window) != FALSE;
  facts.running = start.running_count;
  CloseOutcome out = DecideClose(facts, CloseAsker::Clock::now(), asker);
  switch (out.decision) {
    case CloseDecision::kHide:
      gtk_widget_hide(window);
      return false;
    case CloseDecision::kAsk:
      Eval(CloseAskScript(facts.tray_active, out.running));
      // The question appears in the page, so an iconified window is brought back for it to be
      // seen.
      if (iconified) Restore();
      return false;
    case CloseDecision::kClose:
      break;
  }
  if (tray) tray->Remove();
  return true;
}

}  // namespace th::platform
