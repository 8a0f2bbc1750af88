#include "backends/gtk/drag.hpp"

#include "backends/gtk/webext/bridge_protocol.hpp"

namespace lumora::platform::gtk {
namespace {

// Moves the window with the pointer until the button is let go. Under a window manager that
// speaks the move protocol the manager does it; on a bare X server GDK moves the window itself
// under a pointer grab.
void begin_move(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return;
  GdkModifierType state{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &state);
  // A click already over by the time it got here: a move started now would leave the window
  // hanging on the pointer until the next click.
  if (!(state & GDK_BUTTON1_MASK)) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace

bool handle_drag_message(WebKitWebView* view, const std::string& label, WebKitUserMessage* message,
                         const DragHook& decide) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kDragMessage) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kDragType))) return true;
  guint32 clicks = 0;
  const char* frame_url = nullptr;
  g_variant_get(params, "(u&s)", &clicks, &frame_url);

  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_realized(top)) return true;
  // The extension sends this for main frames only; the caller is that frame.
  const DragAction action =
      decide ? decide(Caller{label, frame_url, true}, clicks) : DragAction::None;
  if (action == DragAction::ToggleMaximize) {
    toggle_maximized(GTK_WINDOW(top));
  } else if (action == DragAction::Move) {
    begin_move(GTK_WINDOW(top));
  }
  return true;
}

}  // namespace lumora::platform::gtk
