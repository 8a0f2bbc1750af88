/*
 * Shows a small popover with the zoom percentage on a web view and hides it after a delay. The
 * first call for a view builds the popover and stores its state as object data on that view; later
 * calls find it there and change only the text, the position and the timer. A nonzero timer id
 * also marks the badge as showing, which is what the text query goes by.
 */
#include "backends/gtk/zoom_badge.hpp"

#include <cmath>

namespace lumora::platform::gtk {

namespace {

constexpr const char* kBadgeKey = "lumora-zoom-badge";
constexpr guint kShownMs = 1500;

// Owned by the view. The popover is a child of the view and goes with it.
struct Badge {
  GtkWidget* popover = nullptr;
  GtkWidget* label = nullptr;
  guint timer = 0;
  ~Badge() {
    // The pending timeout holds a bare pointer to this struct, so it has to go first.
    if (timer) g_source_remove(timer);
  }
};

Badge* badge_of(WebKitWebView* view) {
  return static_cast<Badge*>(g_object_get_data(G_OBJECT(view), kBadgeKey));
}

gboolean hide_badge(gpointer data) {
  auto* badge = static_cast<Badge*>(data);
  // G_SOURCE_REMOVE ends the source, so its id must not stay behind for a later g_source_remove.
  badge->timer = 0;
  gtk_popover_popdown(GTK_POPOVER(badge->popover));
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_zoom_level(WebKitWebView* view, double level) {
  Badge* badge = badge_of(view);
  if (!badge) {
    badge = new Badge;
    badge->popover = gtk_popover_new(GTK_WIDGET(view));
    // Not modal: the keyboard stays where it was, so the next key zooms again.
    gtk_popover_set_modal(GTK_POPOVER(badge->popover), FALSE);
    gtk_popover_set_position(GTK_POPOVER(badge->popover), GTK_POS_BOTTOM);
    badge->label = gtk_label_new("");
    gtk_widget_set_margin_start(badge->label, 6);
    gtk_widget_set_margin_end(badge->label, 6);
    gtk_container_add(GTK_CONTAINER(badge->popover), badge->label);
    gtk_widget_show(badge->label);
    atk_object_set_role(gtk_widget_get_accessible(badge->label), ATK_ROLE_STATUSBAR);
    g_object_set_data_full(G_OBJECT(view), kBadgeKey, badge,
                           [](gpointer p) { delete static_cast<Badge*>(p); });
  }
  // Rounded, not cut: 1.15 * 100 comes out just below 115, and a plain cast would show 114.
  const std::string text = "Zoom " + std::to_string(int(std::lround(level * 100))) + " %";
  gtk_label_set_text(GTK_LABEL(badge->label), text.c_str());
  // In the view's coordinates and worked out on each call, since the view may have been resized; a
  // width of 800 gives x = 752.
  const GdkRectangle corner{gtk_widget_get_allocated_width(GTK_WIDGET(view)) - 48, 0, 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(badge->popover), &corner);
  gtk_popover_popup(GTK_POPOVER(badge->popover));
  // Restarts the countdown: zooming at 0 ms and again at 1000 ms hides the badge at 2500 ms, not
  // at 1500.
  if (badge->timer) g_source_remove(badge->timer);
  badge->timer = g_timeout_add(kShownMs, &hide_badge, badge);
}

std::optional<std::string> zoom_badge_text(WebKitWebView* view) {
  Badge* badge = badge_of(view);
  if (!badge || !badge->timer) return std::nullopt;
  return std::string(gtk_label_get_text(GTK_LABEL(badge->label)));
}

}  // namespace lumora::platform::gtk
