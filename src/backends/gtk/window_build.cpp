// Turning WindowOptions into a GtkWindow around a page view.
#include "backends/gtk/backend.hpp"
#include "backends/gtk/print.hpp"
#include "backends/gtk/window_keys.hpp"

namespace lumora::platform::gtk {

namespace {
// Centred on the primary monitor's work area (the first monitor where none is primary), not on
// the monitor that holds the pointer, as GTK_WIN_POS_CENTER would.
void centre_on_primary(GtkWindow* window, const std::optional<LogicalSize>& size) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor || !size) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  auto centre = [](int origin, int span, uint32_t extent) {
    return origin + std::max(0, (span - int(extent)) / 2);
  };
  gtk_window_move(window, centre(area.x, area.width, size->width),
                  centre(area.y, area.height, size->height));
}
}  // namespace

Result<std::shared_ptr<NativeWindow>> Backend::build_window(const WindowOptions& options,
                                                            WebKitWebView* view, bool show_now) {
  assert_ui_thread();
  g_object_ref_sink(view);  // ours until the window holds it
  if (options.label.empty()) {
    g_object_unref(view);
    return std::unexpected("A window needs a label.");
  }
  if (closing_) {  // run() is ending; a Destroyed handler may still ask
    g_object_unref(view);
    return std::unexpected(std::string(kAppEnded));
  }
  auto window = std::make_shared<NativeWindow>(*this, ui_, options.label);
  {
    std::lock_guard lock(registry_mutex_);
    if (registry_.contains(options.label)) {
      g_object_unref(view);
      return std::unexpected(window_exists_text(options.label));
    }
    registry_.emplace(options.label, window);
  }

  GtkWindow* native = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(native, options.title.c_str());
  if (options.inner_size) {
    gtk_window_set_default_size(native, int(options.inner_size->width),
                                int(options.inner_size->height));
  }
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = int(options.min_inner_size->width);
    hints.min_height = int(options.min_inner_size->height);
    gtk_window_set_geometry_hints(native, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.centered) {
    centre_on_primary(native, options.inner_size);
  } else if (options.outer_position) {
    gtk_window_move(native, options.outer_position->x, options.outer_position->y);
  }
  // GTK gives a window that is not resizable fixed size hints (min = max), and window managers
  // that follow them (mutter, KWin) then refuse it full screen. An undecorated window has no
  // handles to resize it by, so it keeps its hints free: an output can cover any monitor.
  gtk_window_set_resizable(native, options.resizable || !options.decorations);
  gtk_window_set_decorated(native, options.decorations);
  gtk_window_set_skip_taskbar_hint(native, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(native, options.skip_taskbar);
  gtk_window_set_keep_above(native, options.always_on_top);
  gtk_window_set_focus_on_map(native, options.focus);
  // Transparency and a system backdrop have no GTK counterpart here; the window is opaque.

  // The page above, the find bar (hidden until asked for) along the bottom edge.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(native), column);
  g_object_unref(view);  // the window holds it now
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(column);
  wire_window_keys(native, view, GTK_BOX(column), options.browser_keys);
  wire_printing(native, view, options.browser_keys);  // an output window never prints

  window->adopt(native, view, options.title_follows_page);
  if (options.fullscreen) window->apply_fullscreen(true);
  wire_page_view(*this, view, options.label, options.hooks);
  window_event(*window, WindowEvent::Created);
  if (show_now && window->alive()) {
    gtk_widget_show(GTK_WIDGET(native));
    if (options.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  return window;
}

}  // namespace lumora::platform::gtk
