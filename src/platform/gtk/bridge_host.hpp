// UI-process half of the page bridge: loads the web-process extension and turns its messages
// into command calls whose caller (window label, frame address, main frame) is learnt here and
// in the extension, never from what the page sent.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {

// Once, before any web view exists: points the context at the extension and wires messages.
void setup_bridge(WebKitWebContext* context);
// Calls from pages in `view` reach `handler` as CommandCall with Caller{label, frame_url,
// main_frame}. Once per view; `handler` must outlive the view.
void attach_bridge(WebKitWebView* view, std::string label, const CommandHandler* handler);

}  // namespace lumora::platform::gtk
