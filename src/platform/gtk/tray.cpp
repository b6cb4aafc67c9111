/*
 * AppIndicatorTray wraps one Ayatana AppIndicator and a two-item GTK menu. Each item's activate
 * handler calls one of the stored std::function members through a pointer to it. Remove sets the
 * indicator passive and drops it; the destructor calls Remove and then releases the menu. Builds
 * without TH_HAVE_APPINDICATOR return a null tray from MakeTray.
 */
#include "platform/gtk/tray.h"

#ifdef TH_HAVE_APPINDICATOR

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace th::platform {

namespace {

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(const std::string& icon_path, const std::string& tooltip, std::function<void()> on_open,
                   std::function<void()> on_quit)
      : on_open_(std::move(on_open)), on_quit_(std::move(on_quit)) {
    std::filesystem::path icon(icon_path);
    // The icon is named by the file's stem and looked up in the file's folder. For "/a/b/tray.png"
    // the name is "tray" and the folder "/a/b". A bare "tray.png" has an empty folder and so takes
    // app_indicator_new without a path.
    std::string name = icon_path.empty() ? "application-x-executable" : icon.stem().string();
    std::string dir = icon_path.empty() ? "" : icon.parent_path().string();
    indicator_ = dir.empty() ? app_indicator_new("tarnhold", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                             : app_indicator_new_with_path("tarnhold", name.c_str(),
                                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    menu_ = gtk_menu_new();
    // Sinks the menu's floating reference so the tray owns it until the destructor's unref.
    g_object_ref_sink(menu_);
    GtkWidget* open = AddItem("打开 Tarnhold", &on_open_);
    AddItem("全部停止并退出", &on_quit_);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The secondary activation (middle click) acts like choosing the open entry.
    app_indicator_set_secondary_activate_target(indicator_, open);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The indicator is dropped before the menu it shows.
  ~AppIndicatorTray() override {
    Remove();
    g_object_unref(menu_);
  }

  // Reads the indicator's "connected" property; after Remove it is always false.
  bool Active() const override {
    if (indicator_ == nullptr) return false;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected != FALSE;
  }

  // Repeated calls do nothing once `indicator_` is null.
  void Remove() override {
    if (indicator_ == nullptr) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

 private:
  // `action` points at one of this tray's members. An empty function makes the entry do nothing.
  GtkWidget* AddItem(const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* fn = static_cast<std::function<void()>*>(data);
                       if (*fn) (*fn)();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  std::function<void()> on_open_, on_quit_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> MakeTray(const std::string& icon_path, const std::string& tooltip,
                               std::function<void()> on_open, std::function<void()> on_quit) {
  return std::make_unique<AppIndicatorTray>(icon_path, tooltip, std::move(on_open), std::move(on_quit));
}

}  // namespace th::platform

#else

namespace th::platform {

// Callers get null and must check before use.
std::unique_ptr<Tray> MakeTray(const std::string&, const std::string&, std::function<void()>,
                               std::function<void()>) {
  return nullptr;
}

}  // namespace th::platform

#endif
