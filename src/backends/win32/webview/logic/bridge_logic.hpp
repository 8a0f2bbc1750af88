// The WebView2 layer's decisions that need no runtime: kept apart so they build and are tested
// on any system. The backend (backends/win32/webview) only feeds them what WebView2 reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/application.hpp"
#include "platform/bridge_text.hpp"
#include "platform/page_host/plans.hpp"
#include "platform/platform.hpp"

namespace lumora::platform::webview {

// The command bridge's envelope --------------------------------------------------------------------

// The page sends [id, name, argument text] (see bridge_script); the id is an integer the page
// chose, 0 .. 2^53 - 1.
struct BridgeCall {
  uint64_t id = 0;
  std::string name;
  std::string args_text;
};
// A message with a usable id but a wrong shape: answer it with this sentence.
struct BridgeRefusal {
  uint64_t id = 0;
  std::string sentence;
};
// Nothing to answer: no id could be read (not sent by the bridge's own function).
struct BridgeDrop {};
using BridgeMessage = std::variant<BridgeCall, BridgeRefusal, BridgeDrop>;

inline constexpr std::string_view kBadEnvelope = bridge_text::kCallUnreadable;

// Reads the JSON text of one message (WebMessageAsJson). Never throws.
BridgeMessage read_bridge_message(std::string_view json_text);

// The reply for the page: {"id":N,"ok":true,"value":<value json>} or
// {"error":"<sentence>","id":N,"ok":false}. `payload` is the Responder's: canonical JSON text when
// ok, otherwise the sentence.
std::string bridge_reply(uint64_t id, bool ok, std::string_view payload);

// The script added on document creation in every frame: the page's __LUMORA_INVOKE__ over
// chrome.webview, then `bootstrap` for top-level documents only.
std::string document_script(std::string_view bootstrap);

// The local page origin -----------------------------------------------------------------------------

// The origin the shell serves its pages at: <local scheme>://<local host>, no port (the Windows
// build: http on a reserved .localhost name).
std::string local_origin();
// The filter handed to AddWebResourceRequestedFilter (WebView2's wildcards: '*' any run of
// characters, '?' one): every form of the local host, user info and ports included.
std::string local_resource_filter();

struct ResourceAnswer {
  int status = 200;
  std::string reason;   // "OK", "Not Found", ...
  std::string headers;  // "Name: value" lines joined by CRLF, as WebView2 takes them
  std::string body;
};

// The local origin's answer (config::answer_local_request) in WebView2's form, headers as lines
// joined by CRLF; nullopt when the address does not name the local host (the request then goes
// on unchanged). `serve` is the core's hook (config::serve_local_page).
std::optional<ResourceAnswer> answer_resource_request(
    std::string_view url, std::string_view method,
    const std::function<LocalResponse(std::string_view path)>& serve);

// New windows and downloads -------------------------------------------------------------------------

// What WebView2's window features say (device-independent pixels).
struct WindowFeatures {
  bool has_position = false, has_size = false;
  uint32_t left = 0, top = 0, width = 0, height = 0;
};
NewWindowRequest new_window_request(std::string url, const WindowFeatures& features);

// What to do with a NewWindowRequested event or a starting download: the page host's plans.
using page_host::DownloadPlan;
using page_host::download_plan;
using page_host::popup_action;
using page_host::PopupAction;

// Geometry ---------------------------------------------------------------------------------------------

// Logical (CSS) pixels to device pixels at a monitor's DPI (96 = 100 %), rounded to nearest.
uint32_t to_physical(uint32_t logical, uint32_t dpi);
int32_t to_physical(int32_t logical, uint32_t dpi);

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};
// The outer box of a window of `outer_width` x `outer_height` centred in `work_area`.
Rect centered_in(const Rect& work_area, uint32_t outer_width, uint32_t outer_height);

// The rectangle of the listed monitor with the wanted one's name and top-left corner (a screen
// moved or renamed since it was chosen is not it); nullopt when none matches.
std::optional<Rect> listed_monitor_rect(const std::vector<Monitor>& listed, const Monitor& wanted);

}  // namespace lumora::platform::webview
