/*
 * Turns the plain values WebView2 reports into decisions, and the answers into the text or numbers
 * it takes, without calling WebView2 itself. A page message passes through read_bridge_message and
 * becomes a call, a refusal or a drop; bridge_reply then builds the JSON that the page script
 * matches to its pending call by id. Requests for the local host, window features and window
 * geometry are worked out from the arguments alone, apart from the serve hook handed in. The one
 * thing kept between calls is the bridge script, built on first use.
 */
#include "backends/win32/webview/logic/bridge_logic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "config/build_settings.hpp"
#include "config/local_answer.hpp"
#include "platform/bridge_text.hpp"
#include "platform/page_host/page_script.hpp"
#include "core/json.hpp"

namespace lumora::platform::webview {
namespace {

// 9007199254740991: up to here a JavaScript number holds each integer exactly, so an id comes back
// to the page unchanged.
constexpr uint64_t kMaxId = (uint64_t{1} << 53) - 1;

// The parser may hold a number as unsigned, signed or double, so all three forms are read. A
// double 7.0 gives 7; -1, 1.5, 2^53 and anything that is not a number give nullopt.
std::optional<uint64_t> read_id(const Json& v) {
  if (v.is_uint64()) {
    if (v.get_uint64() <= kMaxId) return v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= kMaxId)
      return static_cast<uint64_t>(v.get_int64());
  } else if (v.is_double()) {
    double d = v.get_double();
    // NaN fails the first test and infinity the second, so the cast only meets whole values in
    // range; casting others would be undefined.
    if (d >= 0 && d <= static_cast<double>(kMaxId) && std::floor(d) == d)
      return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// The WebView2 world's transport for the one call function (platform/page_host/page_script.hpp):
// chrome.webview messages, matched to their answers by id. Captured before page scripts run, so
// a page replacing chrome.webview's methods later cannot reroute a call.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  const wv = window.chrome && window.chrome.webview;
  if (!wv || typeof wv.postMessage !== 'function') return;
  const apply = Reflect.apply;
  const post = wv.postMessage, listen = wv.addEventListener;
  const pending = Object.create(null);
  // Ids are drawn at random (53 bits), so no reply meant for another document's call can settle
  // one of this document's, whatever ids that document used.
  const random = crypto.getRandomValues, cryptoObject = crypto, Words = Uint32Array;
  function newId() {
    for (;;) {
      const w = apply(random, cryptoObject, [new Words(2)]);
      const id = (w[0] & 0x1fffff) * 4294967296 + w[1];
      if (!(id in pending)) return id;
    }
  }
  apply(listen, wv, ['message', function (event) {
    const m = event.data;
    if (m === null || typeof m !== 'object' || typeof m.id !== 'number') return;
    const p = pending[m.id];
    if (!p) return;
    delete pending[m.id];
    if (m.ok === true) p.resolve(m.value);
    else p.reject(typeof m.error === 'string' ? m.error : @ANSWER_UNREADABLE@);
  }]);
  window.__LUMORA_INVOKE__ = (@CALL_FUNCTION@)(function (name, text, resolve, reject) {
    const id = newId();
    pending[id] = { resolve: resolve, reject: reject };
    try {
      apply(post, wv, [[id, name, text]]);
    } catch (e) {
      delete pending[id];
      reject(@NO_BRIDGE@);
    }
  });
})();
)JS";

}  // namespace

BridgeMessage read_bridge_message(std::string_view json_text) {
  // The envelope is one flat array; the arguments travel inside it as text.
  auto parsed = read_json(json_text, 2);
  // Without an id, no reply could be matched to a pending call, so the message is dropped.
  if (!parsed || !parsed->is_array() || parsed->get_array().empty()) return BridgeDrop{};
  const auto& a = parsed->get_array();
  auto id = read_id(a[0]);
  if (!id) return BridgeDrop{};
  // The id is read before the shape is checked, so the page's promise can still be rejected:
  // [5,"x"] is refused under id 5, while ["x",5] is dropped.
  if (a.size() != 3 || !a[1].is_string() || !a[2].is_string())
    return BridgeRefusal{*id, std::string(kBadEnvelope)};
  // The strings are copied because parsed ends with this function. The argument text is passed on
  // without being parsed here.
  return BridgeCall{*id, std::string(a[1].get_string()), std::string(a[2].get_string())};
}

// On success the payload is inserted as it stands, so it must already be JSON; on failure it is
// plain text and gets quoted. An empty success payload becomes null: id 7 gives
// {"id":7,"ok":true,"value":null}.
std::string bridge_reply(uint64_t id, bool ok, std::string_view payload) {
  std::string out;
  if (ok) {
    out.reserve(payload.size() + 40);
    out += R"({"id":)";
    out += std::to_string(id);
    out += R"(,"ok":true,"value":)";
    out += payload.empty() ? std::string_view("null") : payload;
    out += '}';
  } else {
    out += R"({"error":)";
    out += quote_json(payload);
    out += R"(,"id":)";
    out += std::to_string(id);
    out += R"(,"ok":false})";
  }
  return out;
}

// The transport with its sentences spliced in, around the one call function.
const std::string& bridge_script() {
  // Built once, on the first call; later calls return a reference to the same string.
  static const std::string script = [] {
    std::string out = page_script::splice(std::string(kBridgeScript),
                                          {{"@ANSWER_UNREADABLE@", bridge_text::kAnswerUnreadable},
                                           {"@NO_BRIDGE@", bridge_text::kNoBridge}});
    constexpr std::string_view mark = "@CALL_FUNCTION@";
    // Put in after the sentences, so the function's own text is not searched for their marks. The
    // mark must be present in kBridgeScript, since replace throws when find returns npos.
    out.replace(out.find(mark), mark.size(), page_script::call_function());
    return out;
  }();
  return script;
}

std::string document_script(std::string_view bootstrap) {
  std::string out(bridge_script());
  // The test runs in the page, once per document. The newline before the closing brace keeps a
  // bootstrap that ends in a // comment from swallowing it.
  out += "if (window === window.top) {\n";
  out += bootstrap;
  out += "\n}\n";
  return out;
}

std::string local_origin() {
  return std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost);
}

// Every address that names the local host, whatever comes before or after the name: user info and
// ports included. Addresses that merely contain the name are let through unanswered.
std::string local_resource_filter() { return "*" + std::string(build::kLocalHost) + "*"; }

std::optional<ResourceAnswer> answer_resource_request(
    std::string_view url, std::string_view method,
    const std::function<LocalResponse(std::string_view path)>& serve) {
  auto local = config::answer_local_request(url, method, serve);
  if (!local) return std::nullopt;
  // Reason and body are moved out of local; its headers stay behind for the loop below.
  ResourceAnswer answer{local->status, std::move(local->reason), {}, std::move(local->body)};
  for (const auto& [name, value] : local->headers) {
    // The separator goes between lines only, so the text has no trailing CRLF.
    if (!answer.headers.empty()) answer.headers += "\r\n";
    answer.headers += name + ": " + value;
  }
  return answer;
}

NewWindowRequest new_window_request(std::string url, const WindowFeatures& features) {
  NewWindowRequest request;
  request.url = std::move(url);
  // Positions arrive unsigned but are stored signed: without this cap 4294967295 would become -1.
  constexpr uint32_t kMaxCoord = std::numeric_limits<int32_t>::max();
  if (features.has_position) {
    request.x = static_cast<int32_t>(std::min(features.left, kMaxCoord));
    request.y = static_cast<int32_t>(std::min(features.top, kMaxCoord));
  }
  if (features.has_size) {
    // A zero side is left unset, each on its own: 400 x 0 sets just the width.
    if (features.width > 0) request.width = features.width;
    if (features.height > 0) request.height = features.height;
  }
  return request;
}

uint32_t to_physical(uint32_t logical, uint32_t dpi) {
  if (dpi == 0) dpi = 96;
  // Adding 48, half of 96, rounds to nearest: 3 at 120 DPI is (360 + 48) / 96 = 4. The product of
  // two 32-bit values plus 48 still fits in 64 bits.
  uint64_t v = (uint64_t{logical} * dpi + 48) / 96;
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

int32_t to_physical(int32_t logical, uint32_t dpi) {
  if (dpi == 0) dpi = 96;
  int64_t scaled = int64_t{logical} * dpi;
  // Division truncates towards zero, so a negative value is rounded by its magnitude: -3 at 120
  // DPI gives -4, where adding 48 directly would give -3.
  int64_t v = scaled >= 0 ? (scaled + 48) / 96 : -((-scaled + 48) / 96);
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

Rect centered_in(const Rect& area, uint32_t outer_width, uint32_t outer_height) {
  // 64-bit sums, as the span between two int32 edges can exceed int32. An area from 0 to 1920 and
  // a width of 800 give left 560 and right 1360.
  int64_t aw = int64_t{area.right} - area.left, ah = int64_t{area.bottom} - area.top;
  // A window larger than the area keeps its title bar on screen: it starts at the area's corner.
  int64_t left = area.left + std::max<int64_t>(0, (aw - int64_t{outer_width}) / 2);
  int64_t top = area.top + std::max<int64_t>(0, (ah - int64_t{outer_height}) / 2);
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  return Rect{clamp32(left), clamp32(top), clamp32(left + outer_width),
              clamp32(top + outer_height)};
}

std::optional<Rect> listed_monitor_rect(const std::vector<Monitor>& listed, const Monitor& wanted) {
  for (const auto& m : listed) {
    // Size is not compared, and the result uses the listed entry's, so a monitor whose resolution
    // changed still matches.
    if (m.name != wanted.name || m.x != wanted.x || m.y != wanted.y) continue;
    auto edge = [](int32_t start, uint32_t length) {
      return static_cast<int32_t>(std::clamp<int64_t>(int64_t{start} + length,
                                                      std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
    };
    return Rect{m.x, m.y, edge(m.x, m.width), edge(m.y, m.height)};
  }
  return std::nullopt;
}

}  // namespace lumora::platform::webview
