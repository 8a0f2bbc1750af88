// The browser keys of a shell window (find, print, reload, zoom, history); UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lumora::platform::gtk {

// Every window: GTK's inspector keys open nothing. With `browser_keys` (all but the output
// windows), also the core's key table, the mouse's back/forward buttons, Ctrl+wheel zoom and a
// find bar at the end of `column` (the vertical box holding `view`).
void wire_window_keys(GtkWindow* window, WebKitWebView* view, GtkBox* column, bool browser_keys);

}  // namespace lumora::platform::gtk
