/*
 * Drives one GtkWindow and its WebKitWebView on behalf of callers on other threads. Public
 * operations pass a closure to the UI queue through request() or query(), and the closure checks
 * window_ before touching GTK. The *_now helpers and apply_fullscreen() do the actual reading and
 * switching, and expect to be on the UI thread already. adopt() must run first, as it stores the
 * native pointers and connects the signals. handle_destroy() clears those pointers again, after
 * which requests fail with kGone and queries give their fallback.
 */
#include "backends/gtk/window.hpp"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {
const std::string kGone(kWindowGone);
}

// Weak, so that a signal connection does not keep the NativeWindow alive for as long as the
// GtkWindow exists.
gpointer new_weak(const std::shared_ptr<NativeWindow>& window) { return new WeakWindow(window); }
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }
// Gives null both for a handle that has been freed and for one whose native window is gone. The
// returned pointer keeps the object alive until the signal handler ends, even if an event it
// raises drops the last other reference.
std::shared_ptr<NativeWindow> lock_weak(gpointer data) {
  auto window = static_cast<WeakWindow*>(data)->lock();
  return window && window->alive() ? window : nullptr;
}

NativeWindow::NativeWindow(Backend& backend, std::shared_ptr<UiQueue> ui, std::string label)
    : backend_(backend), ui_(std::move(ui)), label_(std::move(label)) {}

// Does not destroy the GtkWindow: dropping the handle leaves the native window as it is.
NativeWindow::~NativeWindow() = default;

// The object must already be held by a shared_ptr, as build_window does with make_shared;
// otherwise shared_from_this() throws. It must also come before apply_fullscreen(), which does
// nothing while window_ is null.
void NativeWindow::adopt(GtkWindow* window, WebKitWebView* view, bool title_follows_page) {
  backend_.assert_ui_thread();
  window_ = window;
  view_ = view;
  alive_ = true;
  auto self = shared_from_this();
  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    // Each connection gets a weak handle of its own, because free_weak deletes it when that
    // connection goes; a shared one would be deleted several times.
    g_signal_connect_data(instance, signal, cb, new_weak(self), &free_weak, GConnectFlags{});
  };
  connect(window, "configure-event", G_CALLBACK(&NativeWindow::on_configure));
  connect(window, "focus-in-event", G_CALLBACK(&NativeWindow::on_focus_in));
  connect(window, "destroy", G_CALLBACK(&NativeWindow::on_destroy));
  connect(view, "close", G_CALLBACK(&NativeWindow::on_view_close));
  if (title_follows_page) connect(view, "notify::title", G_CALLBACK(&NativeWindow::on_title));
}

// Physical pixels per GTK unit: at scale 2, a GTK width of 400 is 800 pixels. It is at least 1, so
// callers can divide by it.
int NativeWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1;
}

// Success means that GTK was asked, not that the window manager has complied.
Result<> NativeWindow::request(const std::function<void(GtkWindow*, WebKitWebView*)>& fn) {
  return ui_->call<Result<>>(
      [&]() -> Result<> {
        // Tested inside the closure, not before queueing it, because the window can be destroyed
        // between the caller's request and its turn on the UI thread.
        if (!window_) return std::unexpected(kGone);
        fn(window_, view_);
        return {};
      },
      std::unexpected(kGone));
}

// `gone` serves twice: as the answer when window_ is null, and as the fallback handed to the
// queue.
template <class R>
R NativeWindow::query(const std::function<R(GtkWindow*, WebKitWebView*)>& fn, R gone) const {
  return ui_->call<R>(
      [&]() -> R {
        if (!window_) return gone;
        return fn(window_, view_);
      },
      gone);
}

Result<> NativeWindow::show() {
  return request([](GtkWindow* w, WebKitWebView*) { gtk_widget_show(GTK_WIDGET(w)); });
}
Result<> NativeWindow::hide() {
  return request([](GtkWindow* w, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Result<> NativeWindow::focus() {
  return request([](GtkWindow* w, WebKitWebView* v) {
    gtk_window_present(w);
    // Puts the keyboard in the page, even if another widget of the window, such as the find bar,
    // had it before.
    gtk_widget_grab_focus(GTK_WIDGET(v));
  });
}
namespace {
// The time of the launching click that an X11 startup id carries ("..._TIME<n>"), or
// GDK_CURRENT_TIME where it has none.
guint32 launch_time(const std::string& token) {
  // Searched from the end, since the time is a suffix and the program's name might contain the
  // same text: "app_TIME4567" gives 4567.
  const auto at = token.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  guint32 time = 0;
  for (char c : token.substr(at + 5)) {
    // Anything but digits after the marker discards the whole time, rather than using the part
    // read so far.
    if (c < '0' || c > '9') return GDK_CURRENT_TIME;
    time = time * 10 + guint32(c - '0');
  }
  return time;
}
}  // namespace

Result<> NativeWindow::focus_from_launch(const std::string& launch_token) {
  if (launch_token.empty()) return focus();
  // Capturing the token by reference works because the call returns the closure's own result, so
  // the closure has finished before the caller's string can go.
  return request([&launch_token](GtkWindow* w, WebKitWebView* v) {
    // Ends the launcher's startup notification. An X11 window manager (mutter through
    // XWayland, too) lets the window have the focus when asked with the launching click's
    // time, which is newer than the user's last input elsewhere; asked with an older time it
    // only marks the window as wanting attention. On Wayland the next focus request activates
    // the window with the token.
    gtk_window_set_startup_id(w, launch_token.c_str());
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    // The macro only says that GDK was built with Wayland support; the same program may be running
    // on an X11 display, so the display itself is asked.
    if (GDK_IS_WAYLAND_DISPLAY(display))
      gdk_wayland_display_set_startup_notification_id(display, launch_token.c_str());
#endif
    // Comes after the token has been handed over, as this is the focus request that has to carry
    // it.
    gtk_window_present_with_time(w, launch_time(launch_token));
    gtk_widget_grab_focus(GTK_WIDGET(v));
  });
}

Result<> NativeWindow::unminimize() {
  return request([](GtkWindow* w, WebKitWebView*) { gtk_window_deiconify(w); });
}
Result<> NativeWindow::set_outer_position(PhysicalPoint p) {
  // Integer division drops the remainder: x = 101 at scale 2 moves to 50, which reads back as 100.
  return request([this, p](GtkWindow* w, WebKitWebView*) {
    // With the default north-west gravity this places the frame's top-left corner.
    gtk_window_move(w, p.x / scale(), p.y / scale());
  });
}
Result<> NativeWindow::set_inner_size(PhysicalSize s) {
  // Refused before the queue is involved, so a zero size gets this error even when the window has
  // gone. The clamp to 1 below covers sizes that only become zero by scaling, such as 1 / 2.
  if (s.width == 0 || s.height == 0) return std::unexpected("The window size must not be zero.");
  return request([this, s](GtkWindow* w, WebKitWebView*) {
    // The size of the window without the manager's frame.
    gtk_window_resize(w, std::max<int>(1, s.width / scale()), std::max<int>(1, s.height / scale()));
  });
}
Result<> NativeWindow::set_fullscreen(bool on) {
  return request([this, on](GtkWindow*, WebKitWebView*) { apply_fullscreen(on); });
}

Result<> NativeWindow::set_fullscreen_on(const Monitor& monitor) {
  // If no connected monitor matches, apply_fullscreen() falls back to full screen without a chosen
  // monitor.
  return request([this, monitor](GtkWindow*, WebKitWebView*) { apply_fullscreen(true, &monitor); });
}

namespace {
bool wm_does_fullscreen(GtkWindow* w) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  // Only on X11 can the window manager be missing or lack the feature; elsewhere full screen is
  // left to the compositor.
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(
      screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// The index of the GDK monitor at the given physical top-left corner (same name first), or -1.
int monitor_index(GdkDisplay* display, const Monitor& wanted) {
  // Remembers the first monitor that matches by corner alone, used only if no later one matches by
  // name too. Mirrored monitors share a corner, so the name has to decide between them.
  int by_corner = -1;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    // GDK's geometry is in logical units and the wanted corner in physical pixels: x = 1920 at
    // scale 2 is compared as 3840.
    if (g.x * scale != wanted.x || g.y * scale != wanted.y) continue;
    const char* model = gdk_monitor_get_model(m);
    if (model && wanted.name == model) return i;
    if (by_corner < 0) by_corner = i;
  }
  return by_corner;
}
}  // namespace

namespace {
// Whether a monitor with this connector name and physical rectangle is connected now.
bool connected(GdkDisplay* display, const Monitor& wanted) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* model = gdk_monitor_get_model(m);
    // Stricter than monitor_index(), which accepts the corner alone. A monitor switched from
    // 1920x1080 to 1280x720 is still found there, but does not count as connected here.
    if (wanted.name == (model ? model : "") && g.x * scale == wanted.x && g.y * scale == wanted.y &&
        uint32_t(g.width * scale) == wanted.width && uint32_t(g.height * scale) == wanted.height)
      return true;
  }
  return false;
}
}  // namespace

// Does one step per call and reports what it did, so that the caller can decide on the next.
// Checks and changes share one closure, so no other UI work comes between them. A window that is
// not full screen stays untouched if the step is not Fullscreen and the monitor is not connected.
Result<PlaceReport> NativeWindow::place_on_monitor(const Monitor& monitor, PlaceStep step) {
  return ui_->call<Result<PlaceReport>>(
      [&]() -> Result<PlaceReport> {
        if (!window_) return std::unexpected(kGone);
        PlaceReport report;
        report.monitor_connected = connected(gtk_widget_get_display(GTK_WIDGET(window_)), monitor);
        // This case comes first, and neither requires the monitor to be connected nor shows a
        // hidden window.
        if (step == PlaceStep::Fullscreen) {
          apply_fullscreen(true, &monitor);
        } else if (fullscreen_now() && report.monitor_connected &&
                   !gtk_widget_get_visible(GTK_WIDGET(window_)) &&
                   place_now().outer_position == PhysicalPoint{monitor.x, monitor.y} &&
                   place_now().inner_size == PhysicalSize{monitor.width, monitor.height}) {
          // Hidden full screen where it belongs (the window manager moved it along with its
          // monitor): shown as it is, without leaving full screen and coming back.
          gtk_widget_show(GTK_WIDGET(window_));
        } else if (fullscreen_now()) {
          // The window is not moved in this same call: a window manager leaves full screen in its
          // own time. left_fullscreen tells the caller that placing is still to be done.
          apply_fullscreen(false);
          report.left_fullscreen = true;
        } else if (report.monitor_connected) {
          // With the default north-west gravity this places the frame's top-left corner; the
          // size is the window's without the manager's frame.
          const int s = scale();
          // Moved and sized before being shown, so that a hidden window does not first appear at
          // its old place.
          gtk_window_move(window_, monitor.x / s, monitor.y / s);
          gtk_window_resize(window_, std::max<int>(1, monitor.width / s),
                            std::max<int>(1, monitor.height / s));
          gtk_widget_show(GTK_WIDGET(window_));
        }
        // Read straight after the requests above, so it may still describe the window before the
        // window manager has acted on them.
        report.place = place_now();
        return report;
      },
      std::unexpected(kGone));
}

// Asks the window manager where it can do full screen, and otherwise imitates it by resizing an
// undecorated window. The manual way keeps its state in hand_fullscreen_, which fullscreen_now()
// reads too.
void NativeWindow::apply_fullscreen(bool on, const Monitor* wanted) {
  backend_.assert_ui_thread();
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // -1 stands for leaving full screen, for no monitor named, and for a named one that was not
  // found.
  const int index = on && wanted ? monitor_index(display, *wanted) : -1;
  if (wm_does_fullscreen(window_)) {
    if (!on) {
      gtk_window_unfullscreen(window_);
    } else if (index >= 0) {
      // The manager puts it on that monitor itself, wherever the window was placed.
      gtk_window_fullscreen_on_monitor(window_, gtk_widget_get_screen(GTK_WIDGET(window_)), index);
    } else {
      gtk_window_fullscreen(window_);
    }
    return;
  }
  // No window manager to ask: cover the chosen monitor, or the one holding the window's centre,
  // undecorated.
  auto& hand = hand_fullscreen_;
  // Nothing to do if the state is already right, except when a full-screen window is asked onto a
  // particular monitor: then it goes on and is moved there.
  if (on == hand.on && !(on && index >= 0)) return;
  if (on) {
    // Saved only on entering. When the window moves from one monitor to another, its current
    // rectangle is the full-screen one, and saving that would lose the place to return to.
    if (!hand.on) {
      gtk_window_get_position(window_, &hand.restore.x, &hand.restore.y);
      gtk_window_get_size(window_, &hand.restore.width, &hand.restore.height);
      hand.decorated = gtk_window_get_decorated(window_);
    }
    // Without an index this is always a fresh entry, so `restore` was filled just above. A window
    // at x = 1800 and 400 wide has its centre at 2000, and so covers a second monitor that starts
    // at 1920.
    GdkMonitor* monitor = index >= 0 ? gdk_display_get_monitor(display, index)
                                     : gdk_display_get_monitor_at_point(
                                           display, hand.restore.x + hand.restore.width / 2,
                                           hand.restore.y + hand.restore.height / 2);
    GdkRectangle area{};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_move(window_, area.x, area.y);
    gtk_window_resize(window_, std::max(1, area.width), std::max(1, area.height));
  } else {
    gtk_window_set_decorated(window_, hand.decorated);
    gtk_window_move(window_, hand.restore.x, hand.restore.y);
    gtk_window_resize(window_, std::max(1, hand.restore.width), std::max(1, hand.restore.height));
  }
  // The only record of manual full screen, since GDK's window state does not show it.
  hand.on = on;
}
Result<> NativeWindow::set_maximized(bool on) {
  return request([on](GtkWindow* w, WebKitWebView*) {
    on ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
  });
}
Result<> NativeWindow::set_decorations(bool on) {
  return request([on](GtkWindow* w, WebKitWebView*) { gtk_window_set_decorated(w, on); });
}
// In a window that follows its page, the next change of the page's title replaces this one.
Result<> NativeWindow::set_title(const std::string& title) {
  return request(
      [&title](GtkWindow* w, WebKitWebView*) { gtk_window_set_title(w, title.c_str()); });
}
// Returns before the window is gone; the handle stays alive until the destroy signal reaches
// handle_destroy().
Result<> NativeWindow::close() {
  // A normal close request, as if the user closed the window.
  return request([](GtkWindow* w, WebKitWebView*) { gtk_window_close(w); });
}

// Needs a live window_. Tries three sources in turn: the monitor's corner for full screen outside
// X11, the frame's extents, and GTK's own record.
PhysicalPoint NativeWindow::outer_position_now() const {
  int s = scale();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && !GDK_IS_X11_WINDOW(gdk) && fullscreen_now()) {
    // Wayland tells a client nothing of its position, but which monitor its surface is on: a
    // full-screen window stands at that monitor's corner.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)) {
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      // Uses the monitor's own scale, as monitor_index() and connected() do, so that
      // place_on_monitor() can compare the result with a Monitor's corner.
      const int ms = std::max(1, gdk_monitor_get_scale_factor(monitor));
      return PhysicalPoint{g.x * ms, g.y * ms};
    }
  }
  if (gdk) {
    GdkRectangle frame;
    // The extents include the manager's title bar and borders, which makes this the outer
    // position.
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalPoint{frame.x * s, frame.y * s};
  }
  // A window not yet realized has no GdkWindow, so only GTK's record is left.
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return PhysicalPoint{x * s, y * s};
}

PhysicalSize NativeWindow::inner_size_now() const {
  // What gtk_window_resize sets: the window without the manager's frame (and without the shadow
  // of client-side decorations, had it any).
  int s = scale();
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // Clamped before the cast, because a negative int would turn into a huge unsigned size.
  return PhysicalSize{uint32_t(std::max(0, width) * s), uint32_t(std::max(0, height) * s)};
}

// After a request to the window manager this changes only once GDK has learned of the new state;
// manual full screen shows at once.
bool NativeWindow::fullscreen_now() const {
  if (hand_fullscreen_.on) return true;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Needs a live window_. Callers run it in one closure, so the four values belong to the same
// moment.
WindowPlace NativeWindow::place_now() const {
  return WindowPlace{bool(gtk_widget_get_visible(GTK_WIDGET(window_))), fullscreen_now(),
                     outer_position_now(), inner_size_now()};
}

std::optional<PhysicalPoint> NativeWindow::outer_position() const {
  return query<std::optional<PhysicalPoint>>(
      [this](GtkWindow*, WebKitWebView*) { return std::optional(outer_position_now()); },
      std::nullopt);
}

std::optional<PhysicalSize> NativeWindow::inner_size() const {
  return query<std::optional<PhysicalSize>>(
      [this](GtkWindow*, WebKitWebView*) { return std::optional(inner_size_now()); }, std::nullopt);
}

// False means hidden or gone; place() tells the two apart, being nullopt only in the second case.
bool NativeWindow::is_visible() const {
  return query<bool>(
      [](GtkWindow* w, WebKitWebView*) { return bool(gtk_widget_get_visible(GTK_WIDGET(w))); },
      false);
}

bool NativeWindow::is_fullscreen() const {
  return query<bool>([this](GtkWindow*, WebKitWebView*) { return fullscreen_now(); }, false);
}

std::optional<WindowPlace> NativeWindow::place() const {
  return query<std::optional<WindowPlace>>(
      [this](GtkWindow*, WebKitWebView*) { return std::optional(place_now()); }, std::nullopt);
}

bool NativeWindow::is_maximized() const {
  return query<bool>([](GtkWindow* w, WebKitWebView*) { return bool(gtk_window_is_maximized(w)); },
                     false);
}

bool NativeWindow::has_decorations() const {
  return query<bool>([](GtkWindow* w, WebKitWebView*) { return bool(gtk_window_get_decorated(w)); },
                     false);
}

std::optional<std::string> NativeWindow::title() const {
  return query<std::optional<std::string>>(
      [](GtkWindow* w, WebKitWebView*) -> std::optional<std::string> {
        const char* t = gtk_window_get_title(w);
        // A window without a title gives "", which keeps nullopt for a window that has gone.
        return std::string(t ? t : "");
      },
      std::nullopt);
}

Result<> NativeWindow::run_script(const std::string& js) {
  return request([&js](GtkWindow*, WebKitWebView* v) {
    // The length is passed along, so the script may contain null characters. There is no callback:
    // the script's result and its errors are not reported, and success only means that WebKit was
    // given it.
    webkit_web_view_evaluate_javascript(v, js.data(), gssize(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

// Only starts the load; a page that fails to load does not make this fail.
Result<> NativeWindow::navigate(const std::string& url) {
  return request(
      [&url](GtkWindow*, WebKitWebView* v) { webkit_web_view_load_uri(v, url.c_str()); });
}

Result<> NativeWindow::reload() {
  return request([](GtkWindow*, WebKitWebView* v) { webkit_web_view_reload(v); });
}

std::optional<std::string> NativeWindow::current_url() const {
  return query<std::optional<std::string>>(
      [](GtkWindow*, WebKitWebView* v) -> std::optional<std::string> {
        const char* uri = webkit_web_view_get_uri(v);
        // WebKit has no URI before the first load, which gives "" rather than nullopt.
        return std::string(uri ? uri : "");
      },
      std::nullopt);
}

// --- native signals -------------------------------------------------------------------------

gboolean NativeWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto self = lock_weak(data);
  if (!self) return FALSE;
  // These queries go through the UI queue although this already is the UI thread, so the queue's
  // call() must be able to run a closure from there without waiting for itself.
  auto pos = self->outer_position();
  auto size = self->inner_size();
  if (pos && (pos->x != self->last_pos_.x || pos->y != self->last_pos_.y)) {
    // Stored before the event goes out, so that a handler that causes another configure is
    // compared with the new position.
    self->last_pos_ = *pos;
    self->backend_.window_event(*self, WindowEvent::Moved);
  }
  if (size && (size->width != self->last_size_.width || size->height != self->last_size_.height)) {
    self->last_size_ = *size;
    self->backend_.window_event(*self, WindowEvent::Resized);
  }
  return FALSE;
}

gboolean NativeWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto self = lock_weak(data)) self->backend_.window_event(*self, WindowEvent::Focused);
  return FALSE;
}

void NativeWindow::on_title(GObject* view, GParamSpec*, gpointer data) {
  auto self = lock_weak(data);
  if (!self) return;
  // Every change is followed, to an empty title too; the window keeps its own first title only
  // until the page's title first differs from a blank page's.
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  std::string now = title ? title : "";
  // page_title_ starts empty, so an empty title at the start changes nothing; "News" and then ""
  // are both passed on.
  if (now == self->page_title_) return;
  self->page_title_ = now;
  // window_ can be used directly here: lock_weak() has checked alive_, which handle_destroy()
  // clears on this same thread.
  gtk_window_set_title(self->window_, now.c_str());
}

void NativeWindow::on_view_close(WebKitWebView*, gpointer data) {
  // The page closed its own window (window.close()).
  if (auto self = lock_weak(data)) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

void NativeWindow::on_destroy(GtkWidget*, gpointer data) {
  // GTK may emit destroy more than once; after the first time lock_weak() gives null, so the
  // backend is told once.
  if (auto self = lock_weak(data)) self->handle_destroy();
}

// The state is cleared before the backend hears of it, so code it calls finds a dead window
// instead of pointers to widgets being destroyed. The caller's shared_ptr keeps this object valid
// if the backend lets go of its own.
void NativeWindow::handle_destroy() {
  alive_ = false;
  window_ = nullptr;
  view_ = nullptr;
  backend_.window_destroyed(*this);
}

}  // namespace lumora::platform::gtk
