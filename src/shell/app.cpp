#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/assets.hpp"
#include "config/build_settings.hpp"
#include "config/local_pages.hpp"
#include "screens/outputs.hpp"
#include "shell/bootstrap_script.hpp"
#include "shell/command_surface.hpp"
#include "shell/menu.hpp"
#include "shell/policy.hpp"
#include "shell/window_state.hpp"
#include "update/service.hpp"

namespace lumora::shell {
namespace {

std::string local_origin() {
  return std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost);
}

// A later launch: bring the running main window forward, with that launch's token. Each request
// may fail on its own.
void restore_main_window(platform::Platform& platform, const std::string& launch_token) {
  auto main = platform.find_window(platform::kMainWindowLabel);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->focus_from_launch(launch_token);
}

}  // namespace

platform::WindowOptions main_window_options(platform::Platform& platform) {
  platform::WindowOptions o;
  o.label = std::string(platform::kMainWindowLabel);
  o.url = local_origin() + "/index.html";
  o.title = std::string(build::kProductName);
  o.inner_size = platform::LogicalSize{1280, 820};
  o.min_inner_size = platform::LogicalSize{900, 600};
  o.centered = true;
  o.transparent = true;  // system backdrop where there is one; ignored elsewhere
  o.bootstrap_script =
      bootstrap_script(build::kBaseUrl, build::kServiceDomain, build::kPlatformName);
  o.hooks = make_page_hooks(platform, o.bootstrap_script);
  return o;
}

int run(std::unique_ptr<platform::App> app) {
  platform::App& platform = *app;
  // Shared with the window-event hook, so it lives as long as any copy of the hook does.
  auto window_state = std::make_shared<WindowStateService>();
  // The presentation outputs live as long as the loop: the hooks reach them, and they are shut
  // down once it has ended, before the platform goes.
  screens::Outputs outputs;
  const CommandContext commands{platform, outputs};

  platform::AppHooks hooks;
  hooks.app_id = std::string(build::kAppId);
  hooks.on_second_launch = [&platform](const std::string& launch_token) {
    restore_main_window(platform, launch_token);
  };
  hooks.on_page_call = [&commands](platform::PageCall&& call) {
    dispatch_page_call(commands, std::move(call));
  };
  hooks.on_drag_region = [](const platform::Caller& caller, unsigned clicks) {
    return drag_region_action(caller, clicks);
  };
  hooks.on_window_event = [&platform, &outputs, window_state](platform::Window& window,
                                                              platform::WindowEvent event) {
    window_state->on_window_event(platform, window, event);
    if (event == platform::WindowEvent::Destroyed)
      outputs.window_destroyed(platform, window.label());
    if (event == platform::WindowEvent::Moved || event == platform::WindowEvent::Resized)
      outputs.window_moved(platform, window);
  };
  hooks.on_monitors_changed = [&platform, &outputs] { outputs.monitors_changed(platform); };
  // Output windows get what every page window gets: the bootstrap script and the page hooks.
  outputs.set_page_setup(
      [&platform](platform::WindowOptions& options) {
        options.bootstrap_script =
            bootstrap_script(build::kBaseUrl, build::kServiceDomain, build::kPlatformName);
        options.hooks = make_page_hooks(platform, options.bootstrap_script);
      },
      std::string(build::kBaseUrl));
  hooks.on_menu = [&platform](const std::string& id) { handle_menu(platform, id); };
  hooks.local_page = [](std::string_view path) { return config::serve_local_page(path); };
  if (const auto* logo = config::find_asset("/logo.png"))
    hooks.window_icon_png = config::decompress_asset(*logo).value_or("");
  // Not awaited; stopped once the loop has ended, before the platform goes away.
  auto update_task = std::make_shared<std::shared_ptr<update::UpdateTask>>();
  hooks.setup = [&platform, update_task]() -> platform::Result<> {
    auto main = platform.create_window(main_window_options(platform));
    if (!main) return std::unexpected(main.error());
    *update_task = update::start_update_task(platform);
    return {};
  };

  auto role = platform.build(std::move(hooks));
  if (!role) {
    std::fprintf(stderr, "error while running Lumora: %s\n", role.error().c_str());
    return EXIT_FAILURE;
  }
  if (*role == platform::LaunchRole::Secondary) return EXIT_SUCCESS;  // handed over
  const int status = platform.run();
  // The loop has ended: placement, watcher and update threads stop before the platform they use
  // goes.
  outputs.shutdown();
  if (*update_task) (*update_task)->stop();
  return status;
}

}  // namespace lumora::shell
