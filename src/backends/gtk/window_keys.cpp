// The browser keys of a shell window: GTK events turned into the page host's key table
// (platform/page_host/keys.hpp) and its actions carried out on the window's view.
//
// The page comes first. WebKit hands every key to the page and, when the page neither cancelled
// it nor used it, dispatches the same event again to the window; the window's own handler, run
// after GTK's, sees only such keys (or keys the find bar did not use). Arrow keys never come
// back from WebKit, so Alt+Left/Alt+Right are decided page-side (page_host::history_keys_script).
#include "backends/gtk/window_keys.hpp"

#include <memory>

#include "backends/gtk/find_bar.hpp"
#include "backends/gtk/print.hpp"
#include "backends/gtk/zoom_badge.hpp"
#include "platform/page_host/keys.hpp"

namespace lumora::platform::gtk {

namespace {

using page_host::Key;
using page_host::KeyAction;

constexpr const char* kViewKey = "lumora-keys-view";
constexpr const char* kStateKey = "lumora-keys-state";

// Per view: whether its web process has ended (no key reaches a page that is not there), and
// the part of a smooth Ctrl+wheel turn not yet spent on a zoom step.
struct KeyState {
  bool process_gone = false;
  double wheel = 0;
};

KeyState* key_state(WebKitWebView* view) {
  return static_cast<KeyState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

Key key_of_keyval(guint keyval) {
  switch (keyval) {
    case GDK_KEY_f:
    case GDK_KEY_F:
      return Key::F;
    case GDK_KEY_p:
    case GDK_KEY_P:
      return Key::P;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return Key::R;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return Key::Digit0;
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
      return Key::Plus;
    case GDK_KEY_equal:
      return Key::Equal;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return Key::Minus;
    case GDK_KEY_F3:
      return Key::F3;
    case GDK_KEY_F5:
      return Key::F5;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return Key::Left;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return Key::Right;
    case GDK_KEY_Back:
      return Key::BrowserBack;
    case GDK_KEY_Forward:
      return Key::BrowserForward;
    default:
      return Key::Other;
  }
}

page_host::Modifiers modifiers_of(guint state) {
  // Meta is left out: X11 reports it alongside Alt on common keymaps.
  return {.ctrl = (state & GDK_CONTROL_MASK) != 0,
          .shift = (state & GDK_SHIFT_MASK) != 0,
          .alt = (state & GDK_MOD1_MASK) != 0,
          .super = (state & GDK_SUPER_MASK) != 0};
}

KeyAction action_of(GdkEventKey* event) {
  Key key = key_of_keyval(event->keyval);
  if (key == Key::Other && event->group != 0) {
    // A layout without Latin letters (Cyrillic, Greek...): Ctrl+F is the key that gives F in
    // the first group, as browsers take it.
    guint latin = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode,
                                            GdkModifierType(event->state), 0, &latin, nullptr,
                                            nullptr, nullptr))
      key = key_of_keyval(latin);
  }
  return page_host::key_action(key, modifiers_of(event->state));
}

// The window's view, held weakly: the two go in either order as the window is destroyed.
struct WindowView {
  WebKitWebView* view = nullptr;
  explicit WindowView(WebKitWebView* v) : view(v) {
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
  ~WindowView() {
    if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
};

WebKitWebView* view_of(GtkWidget* window) {
  auto* held = static_cast<WindowView*>(g_object_get_data(G_OBJECT(window), kViewKey));
  return held ? held->view : nullptr;
}

void zoom(WebKitWebView* view, KeyAction action) {
  if (auto next = page_host::next_zoom(webkit_web_view_get_zoom_level(view), action)) {
    webkit_web_view_set_zoom_level(view, *next);
    show_zoom_level(view, *next);
  }
}

void act(WebKitWebView* view, KeyAction action) {
  switch (action) {
    case KeyAction::Find:
      if (FindBar* bar = find_bar_of(view)) find_bar_open(*bar);
      break;
    case KeyAction::FindNext:
    case KeyAction::FindPrevious:
      if (FindBar* bar = find_bar_of(view)) find_bar_step(*bar, action == KeyAction::FindNext);
      break;
    case KeyAction::Print:
      print_page(view);
      break;
    case KeyAction::Reload:
      // Asked of the view, as the menu's reload: a view whose web process has gone gets a new one.
      webkit_web_view_reload(view);
      break;
    case KeyAction::ZoomIn:
    case KeyAction::ZoomOut:
    case KeyAction::ZoomReset:
      zoom(view, action);
      break;
    case KeyAction::Back:
      webkit_web_view_go_back(view);
      break;
    case KeyAction::Forward:
      webkit_web_view_go_forward(view);
      break;
    case KeyAction::None:
      break;
  }
}

// Before GTK and WebKit: a view whose web process has ended has no page to ask, and WebKit drops
// its keys; reload, zoom and history still work there.
gboolean on_key_first(GtkWidget* window, GdkEventKey* event, gpointer) {
  WebKitWebView* view = view_of(window);
  if (!view || gtk_window_get_focus(GTK_WINDOW(window)) != GTK_WIDGET(view)) return FALSE;
  KeyState* state = key_state(view);
  if (!state || !state->process_gone) return FALSE;
  const KeyAction action = action_of(event);
  if (action == KeyAction::None || action == KeyAction::Print || action == KeyAction::Find ||
      action == KeyAction::FindNext || action == KeyAction::FindPrevious)
    return FALSE;
  act(view, action);
  return TRUE;
}

// After GTK: a key that neither the page (through WebKit) nor a widget of the window used.
gboolean on_key_left(GtkWidget* window, GdkEventKey* event, gpointer) {
  WebKitWebView* view = view_of(window);
  if (!view) return FALSE;
  const KeyAction action = action_of(event);
  if (action == KeyAction::None) return FALSE;
  // The page's history keys are decided page-side; only keys from elsewhere (the find bar,
  // a keyboard's Back key) move the history here.
  const bool from_page = gtk_window_get_focus(GTK_WINDOW(window)) == GTK_WIDGET(view);
  if (from_page && event->keyval != GDK_KEY_Back && event->keyval != GDK_KEY_Forward &&
      (action == KeyAction::Back || action == KeyAction::Forward))
    return FALSE;
  act(view, action);
  return TRUE;
}

// The mouse's back and forward buttons, before the page: browsers do not let a page keep them.
gboolean on_button(GtkWidget* view, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  const auto button = event->button == 8   ? page_host::MouseButton::Back
                      : event->button == 9 ? page_host::MouseButton::Forward
                                           : page_host::MouseButton::Other;
  const KeyAction action = page_host::button_action(button);
  if (action == KeyAction::None) return FALSE;
  act(WEBKIT_WEB_VIEW(view), action);
  return TRUE;
}

// Ctrl+wheel zooms, before the page (which would otherwise scroll).
gboolean on_scroll(GtkWidget* view, GdkEventScroll* event, gpointer) {
  const auto mods = modifiers_of(event->state);
  if (!mods.ctrl) return FALSE;
  double dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      dy = -1;
      break;
    case GDK_SCROLL_DOWN:
      dy = 1;
      break;
    case GDK_SCROLL_SMOOTH: {
      // A touchpad sends many small steps: one zoom step per wheel notch's worth.
      KeyState* state = key_state(WEBKIT_WEB_VIEW(view));
      if (!state) return FALSE;
      state->wheel += event->delta_y;
      if (state->wheel > -1 && state->wheel < 1)
        return page_host::wheel_action(mods, 1) != KeyAction::None;
      dy = state->wheel;
      state->wheel = 0;
      break;
    }
    default:
      return FALSE;
  }
  const KeyAction action = page_host::wheel_action(mods, dy);
  if (action == KeyAction::None) return FALSE;
  zoom(WEBKIT_WEB_VIEW(view), action);
  return TRUE;
}

void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  if (KeyState* state = key_state(view)) state->process_gone = true;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (KeyState* state = key_state(view)) state->process_gone = false;
  // A new document: an open find bar counts its text there.
  if (event == WEBKIT_LOAD_FINISHED)
    if (FindBar* bar = find_bar_of(view)) find_bar_refresh(*bar);
}

gboolean on_enable_debugging(GtkWindow* window, gboolean, gpointer) {
  // GTK's inspector is developer tools too: its keys (Ctrl+Shift+I, Ctrl+Shift+D) open nothing.
  g_signal_stop_emission_by_name(window, "enable-debugging");
  return FALSE;
}

}  // namespace

void wire_window_keys(GtkWindow* window, WebKitWebView* view, GtkBox* column, bool browser_keys) {
  g_signal_connect(window, "enable-debugging", G_CALLBACK(&on_enable_debugging), nullptr);
  if (!browser_keys) return;
  add_find_bar(column, view);
  g_object_set_data_full(G_OBJECT(window), kViewKey, new WindowView(view),
                         [](gpointer p) { delete static_cast<WindowView*>(p); });
  g_object_set_data_full(G_OBJECT(view), kStateKey, new KeyState{},
                         [](gpointer p) { delete static_cast<KeyState*>(p); });
  g_signal_connect(window, "key-press-event", G_CALLBACK(&on_key_first), nullptr);
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(&on_key_left), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&on_button), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(&on_scroll), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_process_gone), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
}

}  // namespace lumora::platform::gtk
