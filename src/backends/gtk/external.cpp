// Handing an address to the system's default handler.
#include "core/page_url.hpp"
#include "config/build_settings.hpp"
#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

void Backend::open_external(const std::string& url) {
  auto launch = [this, url] {
    if constexpr (build::kDevProfile) {
      if (record_opened_only) {  // under the test control socket nothing is launched
        opened.push_back(url);
        return;
      }
    }
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(lumora::encode_for_handler(url).c_str(), nullptr, &error);
    if (error) g_error_free(error);  // the outcome is not reported
  };
  if (on_ui_thread()) {
    launch();
  } else {
    post_to_ui(std::move(launch));
  }
}

}  // namespace lumora::platform::gtk
