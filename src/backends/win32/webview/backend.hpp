// The Win32 backend's shared state: the windows and the WebView2 environment, and what each
// room (environment, window_build, webview, bridge_host, scheme, downloads) offers the others.
// Everything here is used on the UI thread, except UiQueue::post and the atomics.
#pragma once

#include "backends/win32/webview/win.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/application.hpp"
#include "backends/win32/webview/com.hpp"
#include "backends/win32/webview/ui_queue.hpp"
#include "platform/worker.hpp"

namespace lumora::platform::win32 {

class Backend;

// A runtime without ICoreWebView2_22 (or whose call fails) could only filter requests of the top
// document and same-origin frames: any other frame or worker asking for the local host would
// reach whatever listens on loopback. The shell opens no window on such a runtime.
inline constexpr std::string_view kRuntimeTooOld =
    "The Microsoft Edge WebView2 Runtime on this computer is too old for Lumora: update the "
    "WebView2 Runtime, then start Lumora again.";

// While an event the user did not start (IsUserInitiated FALSE) is judged on this thread, nothing
// is handed on to the system (mail, phone, the browser): the hooks' hand-offs are dropped, and
// what they refused stays cancelled.
class WithoutUserGesture {
 public:
  explicit WithoutUserGesture(bool user_started);
  ~WithoutUserGesture();
  WithoutUserGesture(const WithoutUserGesture&) = delete;
  WithoutUserGesture& operator=(const WithoutUserGesture&) = delete;
  static bool active();

 private:
  bool held_;
};

// The document script's registration, which completes through the message loop.
struct ScriptRegistration {
  bool done = false;
  HRESULT result = E_PENDING;
};

// One native window and its web view.
struct WindowState {
  Backend* backend = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  WindowOptions options;  // the hooks and script live here for the window's life
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  std::shared_ptr<ScriptRegistration> script;
  uint64_t document = 0;  // bumped on each new top-level document
  bool fullscreen = false;
  LONG_PTR saved_style = 0;
  RECT saved_rect{};
  bool saved_maximized = false;
  std::optional<PhysicalSize> min_inner;  // from the options, at the window's DPI
};

class Backend : public App {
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
  void post_to_ui(std::function<void()> work) override;
  bool on_ui_thread() const override { return ui_->on_ui_thread(); }
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }

  // UI thread -------------------------------------------------------------------------------
  // Runs `fn` on the UI thread and waits for it (directly when already there).
  template <class R>
  R on_ui(const std::function<R()>& fn, R gave_up) {
    if (on_ui_thread()) return fn();
    return wait_for_ui<R>([this](std::function<void()> w) { post_to_ui(std::move(w)); }, fn,
                          std::move(gave_up));
  }
  Result<std::shared_ptr<Window>> create_on_ui(const WindowOptions& options,
                                               ICoreWebView2NewWindowRequestedEventArgs* opened_by);
  std::shared_ptr<WindowState> state_of(HWND hwnd);
  HWND hwnd_of(std::string_view label);
  void window_event(WindowState& state, WindowEvent event);
  void window_destroyed(HWND hwnd);
  const AppHooks& hooks() const { return hooks_; }
  ICoreWebView2Environment* environment() const { return env_.get(); }
  bool ended() const { return ended_.load(); }
  std::shared_ptr<UiQueue> ui() const { return ui_; }
  // A monitor came, went or changed (WM_DISPLAYCHANGE): the core's hook, until the loop ends.
  void monitors_changed();
  // Pumps messages until `done` holds; false when the loop was asked to end meanwhile.
  bool pump_until(const std::function<bool()>& done);
  // The browser process behind the environment exited (ProcessFailed, BROWSER_PROCESS_EXITED):
  // every view of it is dead. A new environment and a new view per window, each loading again as
  // after a renderer crash; without one the program ends with a sentence.
  void browser_process_exited();

 private:
  // environment.cpp
  void open_loader();
  Result<> ensure_environment();
  void end_loop(int status);
  void destroy_all_windows();
  // window_build.cpp: a controller and its view in the environment for the state's window, wired,
  // with the document script registered; the window is left to the caller on failure.
  Result<> make_view(const std::shared_ptr<WindowState>& state);
  void recover_views();

  struct Loader;  // environment.cpp's, defined below for the owner's destructor
  std::unique_ptr<Loader> loader_;
  std::shared_ptr<UiQueue> ui_ = std::make_shared<UiQueue>();
  AppHooks hooks_;
  bool built_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_status_{0};
  bool quit_seen_in_pump_ = false;
  Com<ICoreWebView2Environment> env_;
  bool recovery_posted_ = false;
  std::mutex windows_mutex_;  // guards the map for find_window from other threads
  std::map<HWND, std::shared_ptr<WindowState>> windows_;
  struct Services;
  std::unique_ptr<Services> services_;
  HICON icon_ = nullptr;
  HWND display_watch_ = nullptr;
};

// WebView2Loader.dll's two entry points, resolved from the program's own folder.
struct Backend::Loader {
  HMODULE module = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment = nullptr;
  decltype(&GetAvailableCoreWebView2BrowserVersionString) runtime_version = nullptr;
  ~Loader() {
    if (module) FreeLibrary(module);
  }
};

inline HINSTANCE this_module() { return GetModuleHandleW(nullptr); }

// window_build.cpp: the window class every shell window is of.
bool register_window_class(HICON icon);

// window.cpp: the Window handle the core holds; it outlives the native window.
std::shared_ptr<Window> make_window_handle(Backend& backend, std::shared_ptr<WindowState> state);

// webview.cpp: wires a new controller's web view: script, bridge, handlers, settings.
void attach_web_view(Backend& backend, const std::shared_ptr<WindowState>& state);
// The address of the view's top document, as the runtime reports it.
std::string view_source(ICoreWebView2* view);
// A NavigationStarting of the view or of one of its frames: cancelled unless the policy allows it.
// Returns the address it judged.
std::string apply_navigation_policy(const std::weak_ptr<WindowState>& weak,
                                    ICoreWebView2NavigationStartingEventArgs* args);

// bridge_host.cpp: the command bridge of the top document and of every frame.
void attach_bridge(Backend& backend, const std::shared_ptr<WindowState>& state);

// downloads.cpp: each download the view starts asks the window's page hooks.
void wire_downloads(const std::shared_ptr<WindowState>& state);

// scheme.cpp: answers every request for the local host (WebResourceRequested, its filter). For a pop-up only
// after its view was handed over as NewWindow: what is set up on it before does not apply.
// Fails with kRuntimeTooOld where the filter cannot name every request source.
Result<> serve_local_origin(Backend& backend, WindowState& state);

}  // namespace lumora::platform::win32
