// The host functions of the page (see host_calls.h), answered on the window thread.
#include <gdk/gdk.h>

#include "platform/gtk/webkit_window.h"
#include "platform/host_calls.h"
#include "platform/outside_link.h"
#include "util/log.h"

namespace th::platform {

namespace {

// Starts the window manager's move loop as if the title bar had been pressed at the
// pointer's place.
void StartDrag(WebKitWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // Any missing link in display, seat or pointer leaves the window where it is.
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // A call arriving through a script message may have no current event, which gives time 0;
  // GDK_CURRENT_TIME is used then. Button 1 is passed as the pressed button.
  guint32 time = gtk_get_current_event_time();
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, time != 0 ? time : GDK_CURRENT_TIME);
}

int DoubleClickTime() {
  // 400 ms is kept when there are no GTK settings.
  gint ms = 400;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

// The answer of one call: nothing, a value, or an error text that rejects the promise.
struct Answer {
  // Each kind becomes the JavaScript value OnHostCall replies with: undefined, a boolean, a
  // number, or a rejection carrying `error`.
  enum Kind { kNothing, kBool, kNumber, kError } kind = kNothing;
  bool flag = false;
  double number = 0;
  std::string error;
};

// Dispatches on the call's name. Names that match no branch fall through to an empty Answer, so
// the promise resolves to undefined.
Answer Call(WebKitWindow* w, const HostCall& call) {
  const std::string& n = call.name;
  GtkWindow* win = GTK_WINDOW(w->window);
  if (n == "hostWinDrag") {
    StartDrag(w);
  } else if (n == "hostWinMin") {
    gtk_window_iconify(win);
  } else if (n == "hostWinMaxToggle") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (n == "hostWinClose") {
    // As the window's own close button: the close policy decides, after this answer.
    w->Post([w] {
      // Posted, so the reply to this call goes out before the window can be destroyed.
      if (w->CloseRequested()) gtk_widget_destroy(w->window);
    });
  } else if (n == "hostWinIsMax") {
    return {Answer::kBool, gtk_window_is_maximized(win) != FALSE};
  } else if (n == "hostDblClickTime") {
    return {Answer::kNumber, false, static_cast<double>(DoubleClickTime())};
  } else if (n == "hostCloseAck") {
    w->asker.Ack();
  } else if (n == "hostWinHide") {
    w->HideToTray();
  } else if (n == "hostWinQuit") {
    // Posted like the close, so this call is answered first.
    w->Post([w] { w->Quit(); });
  } else if (n == "hostOpenURL") {
    // The failure comes on the opener's thread, maybe after the window is gone: only
    // the liveness flag is touched there.
    Status s = OpenExternalURL(
        call.arg,
        [w, alive = w->alive](const Error& e) {
          // This runs on the opener's thread; the script is built there and then handed to the
          // window thread, which runs it only while `alive` holds.
          std::string script = OpenURLFailedJS(e.message());
          PostToWindow(alive, [w, script] { w->Eval(script); });
        },
        w->start.opener);
    // Only a failure to start the opener rejects here; later failures arrive through the callback
    // above.
    if (!s) return {Answer::kError, false, 0, s.error().message()};
  } else if (n == "hostReady") {
    w->Reveal();
  }
  return {};
}

gboolean OnHostCall(WebKitUserContentManager* /*content*/, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<WebKitWindow*>(data);
  // Starts as the rejection for pages of another origin, so every path that does not set `answer`
  // ends in that rejection.
  Answer answer{Answer::kError, false, 0, "窗口功能只在 Tarnhold 自己的页面里可用"};
  Guarded("窗口功能", [&] {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (uri == nullptr || !SameOrigin(uri, w->origin)) return;
    // The argument is turned into JSON text, which is freed once ReadHostCall has parsed it.
    char* json = jsc_value_to_json(value, 0);
    std::optional<HostCall> call = json != nullptr ? ReadHostCall(json) : std::nullopt;
    g_free(json);
    if (!call) {
      answer = {Answer::kError, false, 0, "没有这个窗口功能"};
      return;
    }
    answer = Call(w, *call);
  });
  if (answer.kind == Answer::kError) {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
    return TRUE;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  // The new value is released after the reply has been given.
  JSCValue* result = answer.kind == Answer::kBool     ? jsc_value_new_boolean(ctx, answer.flag)
                     : answer.kind == Answer::kNumber ? jsc_value_new_number(ctx, answer.number)
                                                      : jsc_value_new_undefined(ctx);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  // TRUE tells WebKit the message was handled and replied to.
  return TRUE;
}

}  // namespace

// Registers the reply-capable message handler under kHostChannel. The signal's detail is that
// channel name, so only its messages reach OnHostCall. The binding script is injected at document
// start into the top frame only.
void BindHostFunctions(WebKitWindow* w, WebKitUserContentManager* content) {
  std::string channel(kHostChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(OnHostCall), w);
  WebKitUserScript* script = webkit_user_script_new(
      HostBindingScript(w->origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace th::platform
