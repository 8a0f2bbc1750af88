/*
 * An open dialog blocks either asker, while a remembered cancel blocks only the page.
 */
#include "platform/page_host/print_gate.hpp"

namespace lumora::platform::page_host {

bool PrintGate::admit(PrintAsker asker) const {
  if (!window_prints_ || open_) return false;
  return asker == PrintAsker::User || !page_refused_;
}

void PrintGate::closed(PrintEnd end) {
  open_ = false;
  // Other endings leave an earlier refusal as it was.
  if (end == PrintEnd::Cancelled) page_refused_ = true;
}

void PrintGate::input(PageInput input) {
  if (input != PageInput::EscapeKey) page_refused_ = false;
}

}  // namespace lumora::platform::page_host
