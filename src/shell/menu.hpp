// Menu items that drive the main window's history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::shell {

// The script for a menu id (back, forward, reload, home), or nullopt for any other id.
std::optional<std::string> menu_script(std::string_view id);

// Runs the id's script in the main window's page; a missing window, an unknown id or a failing
// script does nothing.
void handle_menu(platform::Platform& platform, std::string_view id);

}  // namespace lumora::shell
