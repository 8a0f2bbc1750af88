// Window drag regions: a press in a page's drag region moves the window, a double click there
// maximises or restores it. The web-process extension reports the press; whether the page may
// do either is the capability manifest's decision, made here from the host's own knowledge of
// the window and the frame's address.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "access/manifest.hpp"
#include "platform/platform.hpp"

namespace lumora::platform::gtk {

// Whether a grant gives `permission` to the caller's window and page (a local page, or a remote
// page that one of the grant's patterns matches).
bool page_has_permission(const access::Manifest& manifest, std::string_view permission,
                         const Caller& caller);

// Handles the extension's drag message for the view's window labelled `label`; false when the
// message is not one.
bool handle_drag_message(WebKitWebView* view, const std::string& label, WebKitUserMessage* message);

}  // namespace lumora::platform::gtk
