// Connected monitors in physical pixels.
#include "platform/gtk/backend.hpp"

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
          // its own; under Wayland this is the panel's model.
          const char* connector = gdk_monitor_get_model(monitor);
          std::string name =
              connector && *connector ? connector : "Monitor " + std::to_string(i + 1);
          out.push_back(Monitor{std::move(name), geometry.x * scale, geometry.y * scale,
                                uint32_t(geometry.width * scale), uint32_t(geometry.height * scale),
                                double(scale), bool(gdk_monitor_is_primary(monitor))});
        }
        return out;
      },
      {});
}

}  // namespace lumora::platform::gtk
