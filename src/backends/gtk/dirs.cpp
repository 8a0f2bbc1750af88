// Per-user folders (XDG).
#include <system_error>

#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {
// Only joins the path and creates nothing, so the returned folder may not exist yet.
Result<std::filesystem::path> under(const char* base, std::string_view app_id) {
  // Checked before the join, since appending an absolute path with / would discard base
  // altogether.
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  if (!base || !*base) return std::unexpected("The per-user folder is not known.");
  return std::filesystem::path(base) / app_id;
}
}  // namespace

Result<std::filesystem::path> Backend::data_dir(std::string_view app_id) {
  return under(g_get_user_data_dir(), app_id);
}

Result<std::filesystem::path> Backend::config_dir(std::string_view app_id) {
  return under(g_get_user_config_dir(), app_id);
}

Result<std::filesystem::path> Backend::downloads_dir() {
  // GLib returns null when no downloads folder is configured; a configured one is returned as it
  // is, without being created.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    return std::filesystem::path(dir);
  }
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::unexpected("The downloads folder is not known.");
  std::filesystem::path dir = std::filesystem::path(home) / "Downloads";
  std::error_code ec;
  // An existing folder is not an error here, so ec decides, not the returned bool, which is false
  // then too.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("The downloads folder cannot be created: " + ec.message());
  return dir;
}

}  // namespace lumora::platform::gtk
