/*
 * WebKitHost::Run initialises GTK and builds one top-level window: an empty title bar, icons, a
 * web view with its own profile, and a background colour. It then connects the window's signals,
 * creates the tray, loads the start URL and runs the GTK main loop until the window is destroyed.
 * The WebKitWindow carries the state these callbacks share. Its `alive` flag lets the quit
 * watcher, the opener and the ready timer post work only while the window exists. A window that
 * cannot be built, or a quit watcher that cannot start, makes Run destroy what exists and return
 * false.
 */
#include "platform/gtk/webkit_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/gtk/webkit_window.h"
#include "platform/outside_link.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::platform {

namespace {

// How long the window waits for the page's ready call before it shows itself anyway.
constexpr guint kReadyFallbackMs = 3000;

// An unset variable gives "".
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether the desktop prefers light windows (GNOME's colour scheme, then GTK's own
// settings); unknown counts as light.
bool SystemPrefersLight() {
  std::string scheme;
  if (GSettingsSchemaSource* src = g_settings_schema_source_get_default()) {
    // The schema and its key are checked before g_settings_new, because GLib aborts when a schema
    // is missing. Without them the scheme stays "".
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE)) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        gchar* value = g_settings_get_string(settings, "color-scheme");
        scheme = value != nullptr ? value : "";
        g_free(value);
        g_object_unref(settings);
      }
      g_settings_schema_unref(schema);
    }
  }
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (GtkSettings* s = gtk_settings_get_default()) {
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  }
  // A missing theme name is passed as "".
  bool light = DesktopPrefersLight(scheme, prefer_dark != FALSE, theme != nullptr ? theme : "");
  g_free(theme);
  return light;
}

// Paints the window and the web view in `argb` ("FFRRGGBB") until the page draws.
void PaintBackground(WebKitWindow* w, const std::string& argb) {
  // A colour BackgroundRGB rejects leaves the default background.
  std::optional<unsigned> rgb = BackgroundRGB(argb);
  if (!rgb) return;
  // Each channel is scaled to 0..1; for an rgb of 0x336699, red is 0x33/255 = 0.2.
  GdkRGBA colour{((*rgb >> 16) & 0xFF) / 255.0, ((*rgb >> 8) & 0xFF) / 255.0, (*rgb & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &colour);
  // substr(2) drops the alpha pair, so "FF336699" gives "#336699".
  std::string css = "window { background-color: #" + argb.substr(2) + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// A title bar of no height: the window keeps the frame's resize edges, the page draws
// its own title bar.
GtkWidget* EmptyTitleBar() {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      provider, "* { min-height: 0; padding: 0; margin: 0; border-width: 0; background: none; box-shadow: none; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  return bar;
}

void SetIcons(WebKitWindow* w) {
  GList* list = nullptr;
  for (std::string_view png : w->start.icons_png) {
    // Each PNG is decoded on its own; one that fails to load is skipped.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      // The extra reference keeps the image once the loader is released.
      list = g_list_append(list, g_object_ref(image));
    }
    g_object_unref(loader);
  }
  // With no decoded images the window keeps its default icon. The window keeps its own references,
  // so the list and ours are freed either way.
  if (list != nullptr) gtk_window_set_icon_list(GTK_WINDOW(w->window), list);
  g_list_free_full(list, g_object_unref);
}

// The smallest size, capped to the work area of the monitor the window is on.
void UpdateMinSize(WebKitWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(w->window);
  // Before realisation there is no GdkWindow; the configure-event handler calls this again later.
  if (gw == nullptr) return;
  WindowSize work;
  // With no monitor, `work` keeps its default WindowSize.
  if (GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window), gw)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    work = {area.width, area.height};
  }
  // The toolkit's sizes are already in device-independent pixels.
  WindowSize min = MinWindowSize(96, work);
  // The configure event fires often, so the hints are set only when the computed size changes.
  if (min == w->min_size) return;
  w->min_size = min;
  GdkGeometry hints{};
  hints.min_width = min.width;
  hints.min_height = min.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// Where the window's pages, storage and caches are kept; "" lets WebKit choose.
std::string ProfileFolder() {
  std::string data = EnvText("XDG_DATA_HOME");
  std::string target = ProfileDir(data, EnvText("HOME"));
  if (target.empty()) return "";
  // Two levels up from the profile folder, so for a target "a/b/c" data_home is "a".
  std::string data_home = std::filesystem::path(target).parent_path().parent_path().string();
  std::error_code ec;
  // On error `ec` is set and the name is empty.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  return MigrateProfileDir(target, data_home, exe, RealProfileFS(),
                           [](const std::string& line) { util::LogLine(line); });
}

WebKitWebView* MakeView(WebKitWindow* w) {
  std::string profile = ProfileFolder();
  // An empty profile gives WebKit's own choice of folders; otherwise data and cache both sit under
  // the profile, the cache in its "cache" subfolder.
  WebKitWebsiteDataManager* data =
      profile.empty() ? webkit_website_data_manager_new(nullptr)
                      : webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                                        (profile + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Stored before the binding, because the host-call handler reads `w->view`.
  w->view = view;
  BindHostFunctions(w, content);
  // The boot script goes into every frame, the host binding only into the top one.
  WebKitUserScript* boot = webkit_user_script_new(BootScript(w->start.boot_id).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, boot);
  webkit_user_script_unref(boot);
  g_object_unref(content);
  return view;
}

// Keeps the window on the app's own origin; links the user follows elsewhere go to the
// default browser.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* w = static_cast<WebKitWindow*>(data);
  // Response decisions return FALSE, which leaves them to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri != nullptr ? uri : "";
  // A navigation counts as the user's only with a gesture and either a new-window request or a
  // clicked link.
  bool user = webkit_navigation_action_is_user_gesture(action) &&
              (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  // Stays kRefuse if JudgeNavigation does not set it.
  NavigationVerdict verdict = NavigationVerdict::kRefuse;
  Guarded("页面跳转", [&] { verdict = JudgeNavigation(url, w->origin, user); });
  // Only ordinary navigations are let through; an allowed new-window request is still ignored, so
  // no second window opens.
  if (verdict == NavigationVerdict::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::kOpenOutside) {
    (void)OpenExternalURL(url, nullptr, w->start.opener);
  } else if (verdict == NavigationVerdict::kRefuse) {
    // The logged address is cut to 200 characters.
    util::Logf("窗口不打开这个地址: {:?}", util::TruncateRunes(url, 200));
  }
  return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebKitWindow*>(data);
  bool close = true;
  Guarded("关闭窗口", [&] { close = w->CloseRequested(); });
  // FALSE lets GTK go on to destroy the window; TRUE keeps it open.
  return close ? FALSE : TRUE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<WebKitWindow*>(data)->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

class WebKitHost final : public WindowHost {
 public:
  bool Run(const WindowStart& start) override;
};

bool WebKitHost::Run(const WindowStart& start) {
  // The program's number formats stay those of the C locale.
  gtk_disable_setlocale();
  // False when GTK cannot start, for example with no display; the caller then goes on without a
  // window.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  auto w = std::make_unique<WebKitWindow>();
  w->start = start;
  w->origin = AppOrigin(start.port);
  bool ok = false;
  Guarded("创建窗口", [&] {
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, start.title.c_str());
    gtk_window_set_titlebar(win, EmptyTitleBar());
    WindowSize size = InitialWindowSize(1.0);
    gtk_window_set_default_size(win, size.width, size.height);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    SetIcons(w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(MakeView(w.get())));
    // Runs after MakeView, since PaintBackground sets the colour on `w->view`.
    PaintBackground(w.get(), WindowBackground(start.chrome_color, SystemPrefersLight()));
    ok = true;
  });
  if (!ok) {
    // A window half built before the failure is destroyed.
    if (w->window != nullptr) gtk_widget_destroy(w->window);
    return false;
  }
  WebKitWindow* wp = w.get();
  // The quit watcher: one quit request ends the window. It may wait beyond the window.
  // Without it a quit request could not close the window, so there is no window: the
  // program then goes on as without the window's libraries.
  if (start.wait_quit) {
    // The thread holds copies of the wait function and the liveness flag. `wp` is used only inside
    // the posted task, which PostToWindow gates on that flag.
    Status watcher = util::StartDetached([wait = start.wait_quit, alive = w->alive, wp] {
      wait();
      PostToWindow(alive, [wp] { wp->Quit(); });
    });
    if (!watcher) {
      util::Logf("没能打开窗口：{}", watcher.error().message());
      gtk_widget_destroy(w->window);
      return false;
    }
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), wp);
  // Returning TRUE suppresses the page's context menu.
  g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) { return TRUE; }),
                   nullptr);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), wp);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(OnWindowState), wp);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     UpdateMinSize(static_cast<WebKitWindow*>(data));
                     return FALSE;
                   }),
                   wp);
  // `alive` is cleared first, so tasks still queued or posted later skip the window. The published
  // window ID goes back to 0, and gtk_main_quit ends the loop in Run.
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* x = static_cast<WebKitWindow*>(data);
                     x->alive->store(false);
                     if (x->tray) x->tray->Remove();
                     if (x->start.publish_window) x->start.publish_window(0);
                     gtk_main_quit();
                   }),
                   wp);

  // Hidden creation: a minimized start begins minimised without taking the focus;
  // otherwise, where the desktop composes windows, the window stays transparent until
  // the page has painted, so that no blank frame flashes.
  gtk_widget_realize(w->window);
  // Realised first, so UpdateMinSize finds a GdkWindow.
  UpdateMinSize(wp);
  if (start.minimized) {
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_window_iconify(GTK_WINDOW(w->window));
  } else if (gdk_screen_is_composited(gtk_widget_get_screen(w->window))) {
    // `cloaked` records that the window starts fully transparent.
    gtk_widget_set_opacity(w->window, 0.0);
    w->cloaked = true;
  }
  std::string tray_icon = start.tray_icon_file ? start.tray_icon_file() : "";
  // The tray may be null; both entries act through `wp`.
  w->tray = MakeTray(tray_icon, start.title, [wp] { wp->Restore(); }, [wp] { wp->Quit(); });
  gtk_widget_show_all(w->window);
  // The native ID is published once the window is shown; a non-X11 window gives 0.
  if (start.publish_window) start.publish_window(NativeWindowID(w->window));

  // This fallback runs once (G_SOURCE_REMOVE) and reveals the window only while it is still alive.
  // Its heap pair is deleted by the destroy-notify.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kReadyFallbackMs, +[](gpointer data) -> gboolean {
    auto* p = static_cast<std::pair<std::shared_ptr<std::atomic<bool>>, WebKitWindow*>*>(data);
    if (p->first->load()) p->second->Reveal();
    return G_SOURCE_REMOVE;
  }, new std::pair(w->alive, wp), +[](gpointer data) {
    delete static_cast<std::pair<std::shared_ptr<std::atomic<bool>>, WebKitWindow*>*>(data);
  });

  // Loaded after every signal is connected, so even the first navigation goes through
  // OnDecidePolicy.
  webkit_web_view_load_uri(w->view, start.url.c_str());
  gtk_main();
  // Cleared again after the loop ends, before `w` is destroyed on return.
  w->alive->store(false);
  return true;
}

}  // namespace

std::unique_ptr<WindowHost> WebKitWindowHost() { return std::make_unique<WebKitHost>(); }

}  // namespace th::platform
