// UI-process half of the page bridge: loads the web-process extension and turns its messages
// into command calls whose caller (window label, frame address, main frame) is learnt here and
// in the extension, never from what the page sent.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/application.hpp"
#include "backends/gtk/ui_queue.hpp"

namespace lumora::platform::gtk {

// Once, before any web view exists: points the context at the extension and wires messages.
void setup_bridge(WebKitWebContext* context);
// Calls from pages in `view` reach hooks.on_page_call as PageCall with Caller{label, frame_url,
// main_frame}, drag-region presses reach hooks.on_drag_region. Once per view; `hooks` must
// outlive the view. Answers made off the UI thread go back through `ui`.
void attach_bridge(WebKitWebView* view, std::string label, const AppHooks& hooks,
                   std::shared_ptr<UiQueue> ui);

// The address of the document `view` has committed, for a load-changed handler at
// WEBKIT_LOAD_COMMITTED: the view's address. A load that a handler of the same commit starts
// moves it only once the commit's handlers are done; at any other time it may name a navigation
// that has not committed.
std::string committed_address(WebKitWebView* view);

}  // namespace lumora::platform::gtk
