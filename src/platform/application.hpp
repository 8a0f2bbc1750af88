// The application side of the platform boundary: the hooks the core registers and the event loop.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace lumora::platform {

// The answer for one request to the local page origin (lumora://localhost/<path>).
struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Every hook runs on the UI thread. The backend keeps them until run() has returned, and calls
// none of them after that (not even while it is destroyed).
struct AppHooks {
  std::string app_id;  // names the single-instance channel and the per-user folders
  // A later launch of the program handed over to this running one, with the launch token its
  // launcher gave it (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN; empty when it had none), which
  // lets the window it brings forward past the desktop's focus-stealing prevention
  // (Window::focus_from_launch).
  std::function<void(const std::string& launch_token)> on_second_launch;
  // A page called __LUMORA_INVOKE__; the backend only carries it (see PageCall).
  PageCallHandler on_page_call;
  // A primary-button press (clicks: 1 or 2) in a drag region of a top-level document.
  std::function<DragAction(const Caller& caller, unsigned clicks)> on_drag_region;
  // Created fires after the native window exists and before it is first shown.
  std::function<void(Window& window, WindowEvent event)> on_window_event;
  std::function<void(const std::string& id)> on_menu;
  // Monitors were added or removed, or one changed its position, size or scale. May fire several
  // times for one change; monitors() then answers with the new arrangement.
  std::function<void()> on_monitors_changed;
  std::function<LocalResponse(std::string_view path)> local_page;
  // PNG bytes of the default window icon; empty for the platform's own.
  std::string window_icon_png;
  // Runs once on the UI thread when the loop is ready. An error is printed as
  // "Failed to setup app: <error>" and ends run() with status 1, closing any window it opened.
  std::function<Result<>()> setup;
};

// Which launch this is: the first owns the application; a later one has handed over to it.
enum class LaunchRole { Primary, Secondary };

// Shutdown: run() ends when the last window has gone, or on quit(status). Either way it destroys
// every remaining window before it returns, while the hooks are still alive (each window reports
// Destroyed; create_window then fails), and drops work still posted to the UI thread. After run()
// no hook is called again, so the hooks' captures need to outlive run() only.
class App : public Platform {
 public:
  // [UI thread] Registers the services and hooks. Secondary: a running instance has been told to
  // come forward; do not run(), just end with status 0. An error: the platform could not start.
  virtual Result<LaunchRole> build(AppHooks hooks) = 0;
  // [UI thread] Runs the event loop (see Shutdown above); returns the process exit status.
  virtual int run() = 0;
  // [any thread, only posts] Ends the loop with `status`, windows still open or not. The first
  // quit wins; a quit before run() makes run() return at once.
  virtual void quit(int status) = 0;
  // Safe from any thread. Gives up the single-instance claim, starts `program` (this process's
  // environment, no arguments) so that it becomes the running instance, then ends the event
  // loop. An error when the program could not be started; this process then keeps running.
  // An empty `program` only ends the loop: the installer, which waits for this process to end,
  // starts the new version itself (Windows, where a running program cannot be replaced).
  virtual Result<> restart_into(const std::filesystem::path& program) = 0;
};

}  // namespace lumora::platform
