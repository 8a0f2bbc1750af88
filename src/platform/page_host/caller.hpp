// Who is calling: the one rule every backend's bridge host applies to a message from a page before
// the core sees it. A backend gives what its engine knows; the answer is the Caller the access
// check then judges, or a refusal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::platform::page_host {

// What the engine knows of one message.
struct Sender {
  // The command asked for ("" for a press in a drag region, which comes from top documents only).
  std::string_view command;
  // The sender's address: as the web process claims it (WebKitGTK's extension, which the UI
  // process cannot take at its word) or as the engine reports it (WebView2's Source).
  std::string_view address;
  bool top = true;  // the view's top document, or a frame inside it
  // The view's top document as the UI process last saw it committed ("" before the first).
  std::string_view committed_top;
  // The frame's document as last committed, where the engine reports frames' navigations (not
  // WebKitGTK); "" otherwise, and then the address stands.
  std::string_view committed_frame;
};

struct Refusal {
  enum Kind {
    // The address is not that of the document the view or frame shows: a claim that does not
    // hold, or a message overtaken by a navigation. Where the reply would reach whatever
    // document is shown now, the message is dropped unanswered.
    NotShown,
    // The sender is the document shown, but may not speak with that address for this command.
    NotAllowed,
  } kind;
  std::string sentence;  // the access check's own refusal of the command
};

// Documents without an origin of their own (about:blank, about:srcdoc, data:, blob: of an opaque
// origin, "null", nothing) give "", which no grant matches; any other address as it is.
std::string sender_address(std::string_view address);

// The caller of a message that arrived on the view of window `label`:
// - a top document only while its address has the origin of the committed top document;
// - a frame only while its address has the origin of the frame's committed document (where the
//   engine reports one), and while the committed top document would itself be granted the
//   command: the frame speaks for no more than the page around it, so a frame's claim can gain
//   nothing in a window that shows a page of another site;
// - a local page framed by anything but a local page never holds its grant.
std::expected<Caller, Refusal> caller_for(std::string label, const Sender& sender);

}  // namespace lumora::platform::page_host
