// Kept apart: the X11 headers define macros (Status, None, Bool) that clash with ours.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>

namespace th::platform {

uint64_t NativeWindowID(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return 0;
  return static_cast<uint64_t>(gdk_x11_window_get_xid(gw));
}

}  // namespace th::platform
