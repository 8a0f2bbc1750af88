// Printing in a shell window: the page's print() and the print key, through WebKit's print
// dialog, with the page host's print gate (platform/page_host/print_gate.hpp) deciding whether
// a dialog opens. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lumora::platform::gtk {

// Gives `window` a window group of its own, so that a print dialog is modal to it alone, and
// takes the print requests of `view`, its page. A window that does not print (an output window)
// answers its page's print() with nothing.
void wire_printing(GtkWindow* window, WebKitWebView* view, bool window_prints);

// The user's print key: the print dialog for the page's top document, whatever the page did
// before.
void print_page(WebKitWebView* view);

// Closes every open print dialog as cancelled (the loop is ending).
void end_print_dialogs();

}  // namespace lumora::platform::gtk
