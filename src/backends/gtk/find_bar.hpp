// The find bar at the bottom edge of a shell window: WebKit's find controller behind a search
// entry, the count of matches beside it. Themed by GTK (it follows the light or dark scheme the
// system gives GTK) and labelled for screen readers. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace lumora::platform::gtk {

struct FindBar;

// Packs a hidden find bar for `view` at the end of `column` (a vertical box holding the view).
// The bar lives as long as its widgets; the view knows it until then.
void add_find_bar(GtkBox* column, WebKitWebView* view);
// The view's find bar, or null (a window without browser keys, or one going away).
FindBar* find_bar_of(WebKitWebView* view);

// Shows the bar with the focus in its entry, the text selected (typing replaces it); a text
// left from before is counted again (the page may have changed), and searched on Enter or F3.
// The page's keyboard focus is kept, for closing.
void find_bar_open(FindBar& bar);
// The next or previous match, wrapping around; opens the bar first when it is closed.
void find_bar_step(FindBar& bar, bool forward);
// Searches the entry's text again when the bar is open (a new document has loaded).
void find_bar_refresh(FindBar& bar);
// Hides the bar, clears the highlighted matches and gives the keyboard back to the page, to the
// element that had it when the bar opened.
void find_bar_close(FindBar& bar);

// What the dev control socket reports of a bar.
struct FindBarFacts {
  bool open = false;
  bool entry_focused = false;
  std::string text;    // in the entry
  std::string status;  // "3 matches", "No matches", ...
  std::string name;    // the entry's accessible name
  std::string status_role;
  double text_luma = 0;  // the status text's lightness, 0 (black) to 1 (white)
};
FindBarFacts find_bar_facts(const FindBar& bar);

}  // namespace lumora::platform::gtk
