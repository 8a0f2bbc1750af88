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

struct AppHooks {
  std::string app_id;  // names the single-instance channel and the per-user folders
  // A later launch of the program handed over to this running one.
  std::function<void()> on_second_launch;
  CommandHandler on_command;
  // Created fires after the native window exists and before it is first shown.
  std::function<void(Window& window, WindowEvent event)> on_window_event;
  std::function<void(const std::string& id)> on_menu;
  std::function<LocalResponse(std::string_view path)> local_page;
  // PNG bytes of the default window icon; empty for the platform's own.
  std::string window_icon_png;
  // Runs once on the UI thread when the loop is ready; an error ends the program.
  std::function<Result<>()> setup;
};

class App : public Platform {
 public:
  // Registers the services and hooks. A later launch hands over to the running instance here and
  // ends the process with status 0. An error means the platform could not start.
  virtual Result<> build(AppHooks hooks) = 0;
  // Runs the event loop until the last window has gone; returns the process exit status.
  virtual int run() = 0;
  // Safe from any thread. Gives up the single-instance claim, starts `program` (this process's
  // environment, no arguments) so that it becomes the running instance, then ends the event
  // loop. An error when the program could not be started; this process then keeps running.
  virtual Result<> restart_into(const std::filesystem::path& program) = 0;
};

}  // namespace lumora::platform
