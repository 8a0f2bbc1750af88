// One shell window: a GtkWindow holding one WebKitWebView. The handle outlives the native window;
// once it has gone every request fails and every query answers nullopt/false.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "backends/gtk/ui_queue.hpp"
#include "platform/platform.hpp"

namespace lumora::platform::gtk {

class Backend;

class NativeWindow final : public Window, public std::enable_shared_from_this<NativeWindow> {
 public:
  NativeWindow(Backend& backend, std::shared_ptr<UiQueue> ui, std::string label);
  ~NativeWindow() override;

  // UI thread: takes ownership of the native window and its view and wires the window's own
  // signals (configure, focus, state, destroy).
  void adopt(GtkWindow* window, WebKitWebView* view, bool title_follows_page);
  // UI thread: full-screen on the monitor that holds the window (or `monitor`), or back.
  void apply_fullscreen(bool on, const Monitor* monitor = nullptr);

  const std::string& label() const override { return label_; }
  bool alive() const override { return alive_.load(); }

  Result<> show() override;
  Result<> hide() override;
  Result<> focus() override;
  Result<> focus_from_launch(const std::string& launch_token) override;
  Result<> unminimize() override;
  Result<> set_outer_position(PhysicalPoint position) override;
  Result<> set_inner_size(PhysicalSize size) override;
  Result<> set_fullscreen(bool on) override;
  Result<> set_fullscreen_on(const Monitor& monitor) override;
  Result<PlaceReport> place_on_monitor(const Monitor& monitor, PlaceStep step) override;
  Result<> set_maximized(bool on) override;
  Result<> set_decorations(bool on) override;
  Result<> set_title(const std::string& title) override;
  Result<> close() override;

  std::optional<PhysicalPoint> outer_position() const override;
  std::optional<PhysicalSize> inner_size() const override;
  bool is_visible() const override;
  bool is_fullscreen() const override;
  std::optional<WindowPlace> place() const override;
  bool is_maximized() const override;
  bool has_decorations() const override;
  std::optional<std::string> title() const override;

  Result<> run_script(const std::string& js) override;
  Result<> navigate(const std::string& url) override;
  Result<> reload() override;
  std::optional<std::string> current_url() const override;

  // UI thread only; null once the native window has gone.
  GtkWindow* native() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  // Runs `fn` on the UI thread against the live native window, or fails.
  Result<> request(const std::function<void(GtkWindow*, WebKitWebView*)>& fn);
  template <class R>
  R query(const std::function<R(GtkWindow*, WebKitWebView*)>& fn, R gone) const;
  int scale() const;
  // UI thread, on the live native window: what the queries of the same names answer.
  PhysicalPoint outer_position_now() const;
  PhysicalSize inner_size_now() const;
  bool fullscreen_now() const;
  WindowPlace place_now() const;

  // Full-screen done by hand where no window manager supports it (a bare X server).
  struct HandFullscreen {
    bool on = false;
    GdkRectangle restore{};
    bool decorated = true;
  } hand_fullscreen_;

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_title(GObject*, GParamSpec*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);
  void handle_destroy();

  Backend& backend_;
  std::shared_ptr<UiQueue> ui_;
  const std::string label_;
  std::atomic<bool> alive_{false};
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_title_;  // the document title last followed ("" for a page without one)
  PhysicalPoint last_pos_{};
  PhysicalSize last_size_{};
};

// A weak window handle carried as signal user data; freed with the signal connection.
using WeakWindow = std::weak_ptr<NativeWindow>;
gpointer new_weak(const std::shared_ptr<NativeWindow>& window);
void free_weak(gpointer data, GClosure*);
std::shared_ptr<NativeWindow> lock_weak(gpointer data);

}  // namespace lumora::platform::gtk
