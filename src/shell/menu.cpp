#include "shell/menu.hpp"

#include "config/build_settings.hpp"

namespace lumora::shell {

std::optional<std::string> menu_script(std::string_view id) {
  if (id == "back") return "history.back()";
  if (id == "forward") return "history.forward()";
  return std::nullopt;
}

std::string home_url() { return std::string(build::kBaseUrl) + "/admin"; }

void handle_menu(platform::Platform& platform, std::string_view id) {
  auto main = platform.find_window(platform::kMainWindowLabel);
  if (!main) return;
  // A script in a dead page does nothing, so reload and home never go through the page.
  if (id == "reload") {
    (void)main->reload();
  } else if (id == "home") {
    (void)main->navigate(home_url());
  } else if (auto script = menu_script(id)) {
    (void)main->run_script(*script);
  }
}

}  // namespace lumora::shell
