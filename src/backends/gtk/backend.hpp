// The GTK application object and what its parts share. Internal to backends/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.hpp"
#include "backends/gtk/ui_queue.hpp"
#include "backends/gtk/window.hpp"

namespace lumora::platform::gtk {

class DevControl;

// What the test control socket reports; filled only in the dev profile.
struct DownloadRecord {
  std::string url, path, state, error;
};

class Backend final : public App {
 public:
  Backend();
  ~Backend() override;

  Result<LaunchRole> build(AppHooks hooks) override;
  int run() override;
  void quit(int status) override;
  Result<> restart_into(const std::filesystem::path& program) override;

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  Result<std::filesystem::path> data_dir(std::string_view app_id) override;
  Result<std::filesystem::path> config_dir(std::string_view app_id) override;
  Result<std::filesystem::path> downloads_dir() override;
  void open_external(const std::string& url) override;
  void message_box(const MessageBox& box, std::function<void(bool)> answer) override;
  void post_to_ui(std::function<void()> work) override { ui_->post(std::move(work)); }
  bool on_ui_thread() const override { return ui_->on_ui_thread(); }
  std::chrono::system_clock::time_point now() const override;

  // --- shared with the other files of this backend (UI thread unless noted) -----------------
  const AppHooks& hooks() const { return hooks_; }
  const std::shared_ptr<UiQueue>& ui_queue() const { return ui_; }
  WebKitWebContext* context() const { return context_; }
  void assert_ui_thread() const;

  // Builds a native window around `view` (a fresh top-level view, or a pop-up's related view
  // that WebKit loads itself) and registers it. Created is emitted before it is first shown.
  Result<std::shared_ptr<NativeWindow>> build_window(const WindowOptions& options,
                                                     WebKitWebView* view, bool show_now);
  // Called once by a window whose native window has gone.
  void window_destroyed(NativeWindow& window);
  void window_event(NativeWindow& window, WindowEvent event);
  std::vector<std::shared_ptr<NativeWindow>> live_windows();

  // Dev-profile records for the control socket (always empty in release).
  std::vector<std::string> opened;
  std::vector<DownloadRecord> downloads;
  bool record_opened_only = false;  // the control socket is on: record, never launch

  // The message boxes now open, oldest first (the control socket lists and answers them).
  struct OpenBox {
    int id;
    MessageBox box;
    GtkDialog* dialog;
  };
  std::vector<OpenBox> open_boxes;

 private:
  Result<> start_services();
  // UI thread: records the status (the first one wins) and leaves the loop if it runs.
  void end_loop(int status);
  // UI thread: destroys every window, letting each report Destroyed; no new window is built.
  void destroy_windows();

  std::shared_ptr<UiQueue> ui_;
  AppHooks hooks_;
  bool built_ = false;
  bool ran_ = false;
  bool closing_ = false;  // run() is ending: create_window refuses
  std::optional<int> exit_status_;
  int next_box_id_ = 1;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<DevControl> dev_control_;  // dev profile only
  std::vector<std::pair<gpointer, gulong>> monitor_signals_;
  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> registry_;
};

// The page hooks of one view, kept on the view itself and freed with it.
struct ViewState {
  Backend* backend = nullptr;
  std::string label;
  PageHooks hooks;
  unsigned process_ends = 0;  // times the view's web process ended unasked (for the dev socket)
};
ViewState* view_state(WebKitWebView* view);  // null for a view the backend did not wire

// webview.cpp: a fresh page view with its own content manager holding the bootstrap script.
WebKitWebView* new_page_view(Backend& backend, const WindowOptions& options);
// webview.cpp: the policy, new-window, ready-to-show and bridge wiring of one page view.
void wire_page_view(Backend& backend, WebKitWebView* view, const std::string& label,
                    const PageHooks& hooks);
// scheme.cpp: serves the local page origin from hooks.local_page.
void register_local_scheme(Backend& backend);
// downloads.cpp: routes every download of the context through the page hooks of its view.
void wire_downloads(Backend& backend);
// dev_network.cpp: dev profile only; the stand-in's loopback proxy and certificate.
void configure_dev_network(WebKitWebContext* context);
// monitors.cpp: reports monitor changes to hooks().on_monitors_changed; the connections made.
std::vector<std::pair<gpointer, gulong>> watch_monitors(Backend& backend);
// settings.cpp: the web settings every page view shares.
WebKitSettings* page_settings();

}  // namespace lumora::platform::gtk
