// What the page bridge's two halves say to each other: the web-process extension sends one
// invoke message per page call to its own view, and the UI process answers it with one reply.
// Shared by both halves so they cannot drift apart. Plain constants only: the extension links
// nothing of the shell.
#pragma once

namespace lumora::platform::gtk::bridge {

// Handed to every new web process; the extension installs nothing when it sees another value,
// so a stale module left beside a newer executable cannot half-work.
inline constexpr char kProtocol[] = "lumora-bridge-1";

// Extension -> view: (name, args as JSON text, the calling document's address as committed, or
// "" when that document holds no grant, main frame).
inline constexpr char kInvokeMessage[] = "lumora.invoke";
inline constexpr char kInvokeType[] = "(sssb)";

// View -> extension, as the reply to one invoke: (ok, payload). Payload is the result as JSON
// text when ok, otherwise the error sentence.
inline constexpr char kReplyMessage[] = "lumora.reply";
inline constexpr char kReplyType[] = "(bs)";

// A payload of this many bytes or more (the offline queue) travels instead in a sealed memory
// file, the reply's one descriptor, holding the payload and a closing NUL; the payload string is
// then empty. WebKit would otherwise copy it into its message twice and the web process check it
// again, on every read of the queue: already at 30 KB (a hundred records) that crossing takes
// 0.75 ms against 0.1-0.25 ms for the file.
inline constexpr unsigned long kSharedReplyFrom = 8 * 1024;

// Extension -> view, no reply: a primary-button press in a drag region of the main frame's
// document (the event's click count, the document's address as committed).
inline constexpr char kDragMessage[] = "lumora.drag";
inline constexpr char kDragType[] = "(us)";

// The elements whose press moves the window: those with the drag-region attribute and whatever
// lies inside them.
inline constexpr char kDragSelector[] = "[data-lumora-drag-region]";

// The origin of the shell's own pages (scheme://host of the build settings). The extension links
// nothing of the shell, so it is spelled out here; bridge_host.cpp checks it against the settings.
inline constexpr char kLocalOrigin[] = "lumora://localhost";

// File name of the built extension module inside the extension directory.
inline constexpr char kModuleFile[] = "liblumora-webext.so";

// The page-side call function, a global of every frame's main world.
inline constexpr char kInvokeGlobal[] = "__LUMORA_INVOKE__";

}  // namespace lumora::platform::gtk::bridge
