// UI-process half of the page bridge: loads the web-process extension and turns its messages
// into command calls whose caller (window label, frame address, main frame) is learnt here and
// in the extension, never from what the page sent.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/application.hpp"
#include "platform/gtk/ui_queue.hpp"

namespace lumora::platform::gtk {

// Once, before any web view exists: points the context at the extension and wires messages.
void setup_bridge(WebKitWebContext* context);
// Calls from pages in `view` reach hooks.on_page_call as PageCall with Caller{label, frame_url,
// main_frame}, drag-region presses reach hooks.on_drag_region. Once per view; `hooks` must
// outlive the view. Answers made off the UI thread go back through `ui`.
void attach_bridge(WebKitWebView* view, std::string label, const AppHooks& hooks,
                   std::shared_ptr<UiQueue> ui);

}  // namespace lumora::platform::gtk
