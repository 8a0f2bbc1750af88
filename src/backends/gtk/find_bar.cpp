#include "backends/gtk/find_bar.hpp"

#include <memory>
#include <string_view>

#include "platform/page_host/find_focus.hpp"

namespace lumora::platform::gtk {

namespace {

constexpr const char* kBarKey = "lumora-find-bar";
// Counting stops here; a page with more shows "More than 1000 matches".
constexpr guint kMaxCount = 1000;
constexpr guint kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// The page-side find scripts run in a world of their own.
constexpr const char* kFindWorld = "lumora-find";

}  // namespace

// Owned by the bar's outer widget. The view and the bar go with their window, in either order:
// the view is held weakly, and the controller's signals are tied to the bar's widget.
struct FindBar {
  WebKitWebView* view = nullptr;  // null once the view has gone
  WebKitFindController* finder = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* status = nullptr;
  // Whether the entry's text has been searched in the page since the bar opened (a search moves
  // the page's selection, which takes the entry's own selection away).
  bool searched = false;

  ~FindBar() {
    if (!view) return;
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    g_object_set_data(G_OBJECT(view), kBarKey, nullptr);
  }
};

namespace {

std::string entry_text(const FindBar& bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar.entry));
  return text ? text : "";
}

void set_status(FindBar& bar, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(bar.status), text.c_str());
  // Screen readers read the entry's description with it, so the count is heard where one types.
  atk_object_set_description(gtk_widget_get_accessible(bar.entry), text.c_str());
}

void run_in_page(FindBar& bar, std::string_view script) {
  webkit_web_view_evaluate_javascript(bar.view, script.data(), gssize(script.size()), kFindWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Counts the entry's text in the page without moving the page's selection.
void count(FindBar& bar) {
  const std::string text = entry_text(bar);
  if (!bar.view || text.empty()) return;
  webkit_find_controller_count_matches(bar.finder, text.c_str(), kOptions, kMaxCount);
}

void search(FindBar& bar) {
  if (!bar.view) return;  // the controller went with it
  const std::string text = entry_text(bar);
  if (text.empty()) {
    webkit_find_controller_search_finish(bar.finder);
    set_status(bar, "");
    bar.searched = false;
    return;
  }
  webkit_find_controller_search(bar.finder, text.c_str(), kOptions, kMaxCount);
  count(bar);
  bar.searched = true;
}

FindBar& bar_of(gpointer widget) {
  return *static_cast<FindBar*>(g_object_get_data(G_OBJECT(widget), kBarKey));
}

void on_counted(WebKitFindController*, guint count, gpointer widget) {
  auto& bar = bar_of(widget);
  if (entry_text(bar).empty()) return;  // cleared meanwhile
  if (count == 0) {
    set_status(bar, "No matches");
  } else if (count == 1) {
    set_status(bar, "1 match");
  } else if (count > kMaxCount) {
    set_status(bar, "More than " + std::to_string(kMaxCount) + " matches");
  } else {
    set_status(bar, std::to_string(count) + " matches");
  }
}

void on_failed(WebKitFindController*, gpointer widget) {
  auto& bar = bar_of(widget);
  if (!entry_text(bar).empty()) set_status(bar, "No matches");
}

void on_changed(GtkSearchEntry*, gpointer data) { search(*static_cast<FindBar*>(data)); }
void on_next(GtkWidget*, gpointer data) { find_bar_step(*static_cast<FindBar*>(data), true); }
void on_previous(GtkWidget*, gpointer data) { find_bar_step(*static_cast<FindBar*>(data), false); }
void on_close(GtkWidget*, gpointer data) { find_bar_close(*static_cast<FindBar*>(data)); }

// Shift+Enter in the entry goes back, as in a browser; Enter itself is "activate".
gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (!enter || mods != GDK_SHIFT_MASK) return FALSE;
  find_bar_step(*static_cast<FindBar*>(data), false);
  return TRUE;
}

GtkWidget* icon_button(const char* icon, const char* name) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(button, name);
  gtk_widget_set_can_focus(button, TRUE);
  atk_object_set_name(gtk_widget_get_accessible(button), name);
  return button;
}

void label_for_readers(GtkWidget* widget, const char* name, AtkRole role) {
  AtkObject* acc = gtk_widget_get_accessible(widget);
  atk_object_set_name(acc, name);
  atk_object_set_role(acc, role);
}

}  // namespace

void add_find_bar(GtkBox* column, WebKitWebView* view) {
  auto owned = std::make_unique<FindBar>();
  FindBar& bar = *owned;
  bar.view = view;
  bar.finder = webkit_web_view_get_find_controller(view);

  // The theme's own colours throughout, so the bar is light or dark with the rest of GTK.
  bar.bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar.bar), "lumora-find-bar");
  gtk_container_set_border_width(GTK_CONTAINER(bar.bar), 4);
  label_for_readers(bar.bar, "Find in page", ATK_ROLE_TOOL_BAR);

  bar.entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(bar.entry), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(bar.entry), 28);
  atk_object_set_name(gtk_widget_get_accessible(bar.entry), "Find in page");

  bar.status = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(bar.status), 0);
  gtk_widget_set_hexpand(bar.status, TRUE);
  label_for_readers(bar.status, "Matches", ATK_ROLE_STATUSBAR);
  atk_object_add_relationship(gtk_widget_get_accessible(bar.entry), ATK_RELATION_DESCRIBED_BY,
                              gtk_widget_get_accessible(bar.status));

  GtkWidget* previous = icon_button("go-up-symbolic", "Previous match");
  GtkWidget* next = icon_button("go-down-symbolic", "Next match");
  GtkWidget* close = icon_button("window-close-symbolic", "Close find bar");

  gtk_box_pack_start(GTK_BOX(bar.bar), bar.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar.bar), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar.bar), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar.bar), bar.status, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(bar.bar), close, FALSE, FALSE, 0);

  GtkWidget* separator = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  GtkWidget* edge = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(edge), separator, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(edge), bar.bar, FALSE, FALSE, 0);
  gtk_widget_show_all(edge);
  gtk_widget_set_no_show_all(edge, TRUE);
  gtk_widget_hide(edge);
  gtk_box_pack_end(column, edge, FALSE, FALSE, 0);
  bar.bar = edge;  // shown and hidden as a whole

  auto* raw = owned.release();
  g_object_set_data_full(G_OBJECT(edge), kBarKey, raw,
                         [](gpointer p) { delete static_cast<FindBar*>(p); });
  g_object_set_data(G_OBJECT(view), kBarKey, raw);

  g_signal_connect(bar.entry, "search-changed", G_CALLBACK(&on_changed), raw);
  g_signal_connect(bar.entry, "activate", G_CALLBACK(&on_next), raw);
  g_signal_connect(bar.entry, "next-match", G_CALLBACK(&on_next), raw);
  g_signal_connect(bar.entry, "previous-match", G_CALLBACK(&on_previous), raw);
  g_signal_connect(bar.entry, "stop-search", G_CALLBACK(&on_close), raw);
  g_signal_connect(bar.entry, "key-press-event", G_CALLBACK(&on_entry_key), raw);
  g_signal_connect(next, "clicked", G_CALLBACK(&on_next), raw);
  g_signal_connect(previous, "clicked", G_CALLBACK(&on_previous), raw);
  g_signal_connect(close, "clicked", G_CALLBACK(&on_close), raw);
  g_signal_connect_object(bar.finder, "counted-matches", G_CALLBACK(&on_counted), edge,
                          GConnectFlags{});
  g_signal_connect_object(bar.finder, "failed-to-find-text", G_CALLBACK(&on_failed), edge,
                          GConnectFlags{});
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&raw->view));
}

FindBar* find_bar_of(WebKitWebView* view) {
  return view ? static_cast<FindBar*>(g_object_get_data(G_OBJECT(view), kBarKey)) : nullptr;
}

void find_bar_open(FindBar& bar) {
  const bool was_open = gtk_widget_get_visible(bar.bar);
  if (!was_open && bar.view) run_in_page(bar, page_host::kKeepFindFocusScript);
  gtk_widget_show(bar.bar);
  gtk_widget_grab_focus(bar.entry);
  gtk_editable_select_region(GTK_EDITABLE(bar.entry), 0, -1);  // typing replaces the old text
  if (was_open) return;
  // The old text is counted anew (the page may have changed) but not searched: a search selects
  // its match in the page, and the entry loses its selection with the page taking the primary
  // selection. Typing searches, and so do Enter and F3.
  bar.searched = false;
  count(bar);
}

void find_bar_step(FindBar& bar, bool forward) {
  if (!gtk_widget_get_visible(bar.bar)) return find_bar_open(bar);
  if (entry_text(bar).empty() || !bar.view) return;
  if (!bar.searched) return search(bar);  // the first match
  // The controller steps through the last text searched, which is the entry's.
  forward ? webkit_find_controller_search_next(bar.finder)
          : webkit_find_controller_search_previous(bar.finder);
}

void find_bar_refresh(FindBar& bar) {
  if (!gtk_widget_get_visible(bar.bar)) return;
  bar.searched ? search(bar) : count(bar);
}

void find_bar_close(FindBar& bar) {
  if (!gtk_widget_get_visible(bar.bar)) return;
  gtk_widget_hide(bar.bar);
  if (!bar.view) return;
  webkit_find_controller_search_finish(bar.finder);
  bar.searched = false;
  gtk_widget_grab_focus(GTK_WIDGET(bar.view));
  run_in_page(bar, page_host::kGiveFindFocusBackScript);
}

FindBarFacts find_bar_facts(const FindBar& bar) {
  FindBarFacts facts;
  facts.open = gtk_widget_get_visible(bar.bar);
  facts.entry_focused = gtk_widget_has_focus(bar.entry);
  facts.text = entry_text(bar);
  const char* status = gtk_label_get_text(GTK_LABEL(bar.status));
  facts.status = status ? status : "";
  AtkObject* entry = gtk_widget_get_accessible(bar.entry);
  const char* name = atk_object_get_name(entry);
  facts.name = name ? name : "";
  facts.status_role = atk_role_get_name(atk_object_get_role(gtk_widget_get_accessible(bar.status)));
  GdkRGBA color{};
  GtkStyleContext* style = gtk_widget_get_style_context(bar.status);
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &color);
  facts.text_luma = 0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue;
  return facts;
}

}  // namespace lumora::platform::gtk
