// Window drag regions: a press in a page's drag region moves the window, a double click there
// maximises or restores it. The web-process extension reports the press; the core decides
// (AppHooks::on_drag_region) from the host's own knowledge of the window and the frame's address.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {

using DragHook = std::function<DragAction(const Caller& caller, unsigned clicks)>;

// Handles the extension's drag message for the view's window labelled `label`, doing what
// `decide` answers; false when the message is not one.
bool handle_drag_message(WebKitWebView* view, const std::string& label, WebKitUserMessage* message,
                         const DragHook& decide);

}  // namespace lumora::platform::gtk
