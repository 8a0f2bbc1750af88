// Connected monitors in physical pixels.
#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

std::vector<Monitor> Backend::monitors() {
  return ui_->call<std::vector<Monitor>>(
      [] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
          GdkMonitor* monitor = gdk_display_get_monitor(display, i);
          if (!monitor) continue;
          GdkRectangle geometry;
          gdk_monitor_get_geometry(monitor, &geometry);
          int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
          // On X11 GDK 3 fills the "model" with the RandR output's name (DP-1, HDMI-2): the
          // connector, which two identical screens do not share. GDK 3 has no connector call of
          // its own; under Wayland this is the panel's model. None: empty, the core numbers it.
          const char* connector = gdk_monitor_get_model(monitor);
          std::string name = connector ? connector : "";
          out.push_back(Monitor{std::move(name), geometry.x * scale, geometry.y * scale,
                                uint32_t(geometry.width * scale), uint32_t(geometry.height * scale),
                                double(scale), bool(gdk_monitor_is_primary(monitor))});
        }
        return out;
      },
      {});
}

namespace {
void monitors_changed(Backend* backend) {
  if (backend->hooks().on_monitors_changed) backend->hooks().on_monitors_changed();
}
}  // namespace

std::vector<std::pair<gpointer, gulong>> watch_monitors(Backend& backend) {
  std::vector<std::pair<gpointer, gulong>> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  auto on_monitor = +[](GdkDisplay*, GdkMonitor*, gpointer data) {
    monitors_changed(static_cast<Backend*>(data));
  };
  auto on_screen =
      +[](GdkScreen*, gpointer data) { monitors_changed(static_cast<Backend*>(data)); };
  // The display outlives the backend: the backend disconnects these when it goes.
  out.emplace_back(display,
                   g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitor), &backend));
  out.emplace_back(display,
                   g_signal_connect(display, "monitor-removed", G_CALLBACK(on_monitor), &backend));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  out.emplace_back(screen,
                   g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_screen), &backend));
  return out;
}

}  // namespace lumora::platform::gtk
