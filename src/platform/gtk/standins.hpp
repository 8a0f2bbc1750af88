// Stand-in for the command bridge while bridge_host is not in the tree: pages get no bridge.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {
void setup_bridge(WebKitWebContext* context);
void attach_bridge(WebKitWebView* view, std::string label, const CommandHandler* handler);
}  // namespace lumora::platform::gtk
