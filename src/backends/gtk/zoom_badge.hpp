// The zoom level, shown for a moment over the page's top right corner when it changes: a
// volunteer has no other sign of it. UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace lumora::platform::gtk {

void show_zoom_level(WebKitWebView* view, double level);
// What the badge says while it is shown (for the dev control socket), otherwise nullopt.
std::optional<std::string> zoom_badge_text(WebKitWebView* view);

}  // namespace lumora::platform::gtk
