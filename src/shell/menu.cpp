#include "shell/menu.hpp"

#include "config/build_settings.hpp"
#include "core/json.hpp"

namespace lumora::shell {

std::optional<std::string> menu_script(std::string_view id) {
  if (id == "back") return "history.back()";
  if (id == "forward") return "history.forward()";
  if (id == "reload") return "location.reload()";
  if (id == "home") return "location.href = " + quote_json(std::string(build::kBaseUrl) + "/admin");
  return std::nullopt;
}

void handle_menu(platform::Platform& platform, std::string_view id) {
  auto main = platform.find_window(platform::kMainWindowLabel);
  if (!main) return;
  if (auto script = menu_script(id)) (void)main->run_script(*script);
}

}  // namespace lumora::shell
