// Whether a print request opens the print dialog: one page's rule, the same in every backend.
//
// A page's own print() must never lock the shell: after the user cancels a dialog, the page's
// further print() calls are ignored until the user acts in that page again or it loads another
// document (a page printing on a timer would otherwise bring the dialog straight back). The
// user's own print (Ctrl+P) always opens one. A window that shows a page to the room (an output
// window) never prints, and a page has one dialog at a time.
#pragma once

namespace lumora::platform::page_host {

enum class PrintAsker {
  Page,  // the page's print(), from its document or one of its frames
  User,  // the shell's own print key
};

// How a print dialog ended.
enum class PrintEnd {
  Printed,
  Cancelled,  // by the user: the dialog's Cancel, Escape or its close button
  Ended,      // by the shell: the page went away or its window is closing
};

// What the user did in the page, as a browser counts activation: a press of a pointer button,
// or of a key other than Escape.
enum class PageInput { PointerPress, Key, EscapeKey };

class PrintGate {
 public:
  explicit PrintGate(bool window_prints) : window_prints_(window_prints) {}

  bool admit(PrintAsker asker) const;
  void opened() { open_ = true; }
  void closed(PrintEnd end);
  void input(PageInput input);
  void navigated() { page_refused_ = false; }

  bool open() const { return open_; }

 private:
  bool window_prints_;
  bool open_ = false;
  bool page_refused_ = false;
};

}  // namespace lumora::platform::page_host
