// Restarting into a newly installed shell: the new process must find the single-instance claim
// free, or it would hand itself over to this one and leave.
#include <unistd.h>

#include "backends/gtk/backend.hpp"
#include "backends/gtk/dev_control.hpp"
#include "backends/gtk/single_instance.hpp"

namespace lumora::platform::gtk {

Result<> Backend::restart_into(const std::filesystem::path& program) {
  const std::string path = program.string();
  return ui_->call<Result<>>(
      [&]() -> Result<> {
        if (path.empty()) {  // the package tool starts the new version itself
          end_loop(0);
          return {};
        }
        if (access(path.c_str(), X_OK) != 0) return std::unexpected(path + " cannot be run");
        const bool released = release_single_instance();
        // The control socket's path is the next process's too; ours must not remove it later.
        dev_control_.reset();
        gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                           &error)) {
          std::string message = "cannot start " + path + ": " + error->message;
          g_error_free(error);
          if (released) {
            // Take the claim back, so a later launch still finds this shell.
            (void)claim_single_instance(hooks_.app_id, [this](const std::string& launch_token) {
              if (hooks_.on_second_launch) hooks_.on_second_launch(launch_token);
            });
          }
          return std::unexpected(std::move(message));
        }
        end_loop(0);
        return {};
      },
      std::unexpected(std::string(kAppEnded)));
}

}  // namespace lumora::platform::gtk
