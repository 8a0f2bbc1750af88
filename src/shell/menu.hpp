// Menu items that drive the main window's history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::shell {

// The script for the history ids (back, forward), or nullopt for any other id.
std::optional<std::string> menu_script(std::string_view id);

// Where `home` goes: the base address followed by "/admin".
std::string home_url();

// back and forward run their script in the main window's page; reload and home ask the view
// itself, so they also bring back a page whose web process has gone. A missing window, an unknown
// id or a failing request does nothing.
void handle_menu(platform::Platform& platform, std::string_view id);

}  // namespace lumora::shell
