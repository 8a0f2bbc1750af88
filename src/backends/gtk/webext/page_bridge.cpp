// Web-process half of the page bridge. Every document's main world gets one call function; a call
// travels to this page's own view as a user message that carries the address of the document that
// made the call. That address is read once, when the document is committed, and bound to its call
// function: a frame's own address moves ahead of its document during a navigation (and may stay
// there when the navigation is cancelled), so it never speaks for a caller.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge_protocol.hpp"
#include "platform/bridge_text.hpp"
#include "platform/page_host/page_script.hpp"

namespace {

namespace bridge = lumora::platform::gtk::bridge;
namespace text = lumora::platform::bridge_text;

// The call function's factory, the same text the WebView2 document script embeds; its transport
// here is send_call below. Built once per process; the per-call path runs no script text.
const std::string& call_function_factory() { return lumora::platform::page_script::call_function(); }

// Each document's own number, kept in its global of the shell's identity world (no page script
// reaches it). A call function made for an earlier document of the same frame refuses to speak
// for the next one; a document brought back from the page cache (back, forward) brings its
// global, and so its number, back with it, and may call again.
constexpr char kDocumentNumber[] = "lumoraDocument";

WebKitScriptWorld* identity_world();
void drop_result(JSCValue* value);

void mark_document(WebKitFrame* frame, uintptr_t document) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, identity_world());
  JSCValue* number = jsc_value_new_number(context, double(document));
  jsc_context_set_value(context, kDocumentNumber, number);
  g_object_unref(number);
  g_object_unref(context);
}

bool holds_document(WebKitFrame* frame, uintptr_t document) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, identity_world());
  JSCValue* number = jsc_context_get_value(context, kDocumentNumber);
  const bool same =
      number && jsc_value_is_number(number) && jsc_value_to_double(number) == double(document);
  drop_result(number);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return same;
}

uintptr_t next_document_token() {
  static uintptr_t last = 0;  // web-process main thread only
  return ++last;
}

// What one document's call function knows about where it lives. `address` is the document's
// own, fixed at commit; empty for a document whose origin is opaque, which holds no grant.
struct Sender {
  GWeakRef page;
  GWeakRef frame;
  uintptr_t document = 0;
  std::string address;
};

void free_sender(gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  g_weak_ref_clear(&sender->page);
  g_weak_ref_clear(&sender->frame);
  delete sender;
}

// One call waiting for its answer: the page promise's two settle functions.
struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void drop_result(JSCValue* value) {
  if (value) g_object_unref(value);
}

// Settles the page promise and frees the call; runs exactly once per call.
void settle(Pending* call, bool ok, const char* payload) {
  JSCContext* context = jsc_value_get_context(call->resolve);
  if (ok) {
    JSCValue* value = jsc_value_new_from_json(context, payload);
    if (value) {
      drop_result(jsc_value_function_call(call->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE));
      g_object_unref(value);
    } else {
      ok = false;
      payload = text::kAnswerUnreadable.data();
    }
  }
  if (!ok) {
    drop_result(jsc_value_function_call(call->reject, G_TYPE_STRING, payload, G_TYPE_NONE));
  }
  jsc_context_clear_exception(context);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

// A large payload, in the memory file the reply carries: read where it lies, no copy.
void settle_from_file(Pending* call, bool ok, GUnixFDList* shared) {
  const int fd = g_unix_fd_list_get_length(shared) == 1 ? g_unix_fd_list_get(shared, 0, nullptr)
                                                        : -1;
  struct stat st {};
  void* map = MAP_FAILED;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  if (fd >= 0) close(fd);
  const auto* bytes = static_cast<const char*>(map);
  if (map == MAP_FAILED || bytes[st.st_size - 1] != '\0') {
    settle(call, false, text::kDropped.data());
  } else {
    settle(call, ok, bytes);
  }
  if (map != MAP_FAILED) munmap(map, static_cast<std::size_t>(st.st_size));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    const bool unhandled =
        g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    g_error_free(error);
    settle(call, false, unhandled ? text::kNoBridge.data() : text::kDropped.data());
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kReplyType))) {
    gboolean ok = FALSE;
    const char* payload = nullptr;
    g_variant_get(params, "(b&s)", &ok, &payload);
    if (GUnixFDList* shared = webkit_user_message_get_fd_list(reply)) {
      settle_from_file(call, ok, shared);
    } else {
      settle(call, ok, payload);
    }
  } else {
    settle(call, false, text::kDropped.data());
  }
  g_object_unref(reply);
}

bool valid_text(const char* text) { return text && g_utf8_validate(text, -1, nullptr); }

#ifdef LUMORA_WEBEXT_TEST_SUPPORT
// Dev builds only: every call claims this address instead of its document's own, as a web process
// taken over by a page could. The tests show that the UI process does not take that word.
const char* forged_caller() {
  static const char* const forged = g_getenv("LUMORA_DEV_FORGE_CALLER");
  return forged && *forged ? forged : nullptr;
}
#endif

// The native end of the call function: (name, args JSON text, resolve, reject).
void send_call(const char* name, const char* args, JSCValue* resolve, JSCValue* reject,
               gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  auto* call = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&sender->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&sender->frame));
  const bool current = page && frame && holds_document(frame, sender->document);
  if (!current) {
    settle(call, false, text::kPageGone.data());
  } else if (!valid_text(name) || !valid_text(args)) {
    settle(call, false, text::kBadText.data());
  } else {
    const char* claimed = sender->address.c_str();
#ifdef LUMORA_WEBEXT_TEST_SUPPORT
    if (const char* forged = forged_caller()) claimed = forged;
#endif
    GVariant* params =
        g_variant_new(bridge::kInvokeType, name, args, claimed, webkit_frame_is_main_frame(frame));
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(bridge::kInvokeMessage, params), nullptr, on_reply, call);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

Sender* new_sender(WebKitWebPage* page, WebKitFrame* frame, uintptr_t document,
                   const std::string& address) {
  auto* sender = new Sender;
  g_weak_ref_init(&sender->page, page);
  g_weak_ref_init(&sender->frame, frame);
  sender->document = document;
  sender->address = address;
  return sender;
}

// Reads the committed document's address in a script world of the shell's own, whose globals no
// page script can reach or replace. An opaque origin (sandboxed frame, data:, a document with a
// sandbox policy) gives "", which no grant matches. Any document of the local scheme that is not
// at the local origin itself, or that sits anywhere but at the top of a window or inside another
// local page, is stopped before any of its content is parsed (WebKit does not apply
// frame-ancestors to custom-scheme pages) and gets no grant either. The rule looks at the scheme,
// not at the address's text: a look-alike address (user info, a port, an escaped host) is
// still the scheme's.
constexpr char kAddressReader[] = R"JS((function (local) {
  'use strict';
  const address = document.URL;
  if (typeof address !== 'string') return '';
  const scheme = local.slice(0, local.indexOf(':') + 1);
  if (address.slice(0, scheme.length).toLowerCase() === scheme) {
    let foreign = self.origin !== local;
    const ancestors = location.ancestorOrigins;
    for (let i = 0; ancestors && i < ancestors.length; i++) {
      if (ancestors[i] !== local) foreign = true;
    }
    if (foreign) {
      // Stopped mid-parse, the document would stay "loading" for ever, and so would the page
      // framing it. An empty document takes its place and finishes, so both finish loading.
      window.stop();
      document.open();
      document.close();
      return '';
    }
  }
  return self.origin === 'null' ? '' : address;
}))JS";

WebKitScriptWorld* identity_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new_with_name("lumora-identity");
  return world;
}

std::string committed_address(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, identity_world());
  JSCValue* reader = jsc_context_evaluate(context, kAddressReader, -1);
  JSCValue* value = reader ? jsc_value_function_call(reader, G_TYPE_STRING, bridge::kLocalOrigin,
                                                     G_TYPE_NONE)
                           : nullptr;
  std::string address;
  if (value && jsc_value_is_string(value) && !jsc_context_get_exception(context)) {
    char* text = jsc_value_to_string(value);
    if (valid_text(text)) address = text;
    g_free(text);
  }
  jsc_context_clear_exception(context);
  drop_result(value);
  drop_result(reader);
  g_object_unref(context);
  return address;
}

// The drag region's listener runs in a script world of its own: it shares the DOM with the page
// but none of its globals, so page scripts can neither reach its native end nor swap what it
// calls. Only presses the user made count (a dispatched event is not trusted): a move started
// with no button down would leave the window hanging on the pointer.
constexpr char kDragListener[] = R"JS((function (send, selector) {
  'use strict';
  window.addEventListener('mousedown', function (event) {
    if (!event.isTrusted || event.button !== 0) return;
    const target = event.target;
    if (target instanceof Element && target.closest(selector)) send(event.detail);
  }, true);
}))JS";

WebKitScriptWorld* drag_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new_with_name("lumora-drag");
  return world;
}

// The native end of the drag listener: the press's click count.
void send_drag(int clicks, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&sender->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&sender->frame));
  const bool current = page && frame && holds_document(frame, sender->document);
  if (current && !sender->address.empty()) {
    GVariant* params = g_variant_new(bridge::kDragType, guint32(clicks < 0 ? 0 : clicks),
                                     sender->address.c_str());
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(bridge::kDragMessage, params), nullptr, nullptr, nullptr);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

void install_drag_listener(WebKitWebPage* page, WebKitFrame* frame, uintptr_t document,
                           const std::string& address) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, drag_world());
  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(send_drag),
                                          new_sender(page, frame, document, address), free_sender,
                                          G_TYPE_NONE, 1, G_TYPE_INT);
  JSCValue* factory = jsc_context_evaluate(context, kDragListener, -1);
  JSCValue* done = factory ? jsc_value_function_call(factory, JSC_TYPE_VALUE, send, G_TYPE_STRING,
                                                     bridge::kDragSelector, G_TYPE_NONE)
                           : nullptr;
  if (!done || jsc_context_get_exception(context)) {
    std::fputs("[bridge] could not install the drag region listener\n", stderr);
  }
  jsc_context_clear_exception(context);
  drop_result(done);
  drop_result(factory);
  g_object_unref(send);
  g_object_unref(context);
}

// Fires for each new document's global, once the document is committed and before any of its
// scripts run: the one moment at which the frame's document is the one the new function serves.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  const uintptr_t document = next_document_token();
  mark_document(frame, document);
  const std::string address = committed_address(frame);
  // Drag regions move the window, so only the top document has them.
  if (webkit_frame_is_main_frame(frame)) install_drag_listener(page, frame, document, address);

  auto* sender = new_sender(page, frame, document, address);

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(send_call), sender,
                                          free_sender, G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  const std::string& source = call_function_factory();
  JSCValue* factory =
      jsc_context_evaluate(context, source.c_str(), static_cast<gssize>(source.size()));
  JSCValue* invoke =
      factory ? jsc_value_function_call(factory, JSC_TYPE_VALUE, send, G_TYPE_NONE) : nullptr;
  if (invoke && jsc_value_is_function(invoke)) {
    JSCValue* global = jsc_context_get_global_object(context);
    // Read-only and not enumerated; left configurable so a re-cleared global can take a new one.
    jsc_value_object_define_property_data(global, bridge::kInvokeGlobal,
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, invoke);
    g_object_unref(global);
  } else {
    std::fputs("[bridge] could not install the page call function\n", stderr);
  }
  jsc_context_clear_exception(context);
  drop_result(invoke);
  drop_result(factory);
  g_object_unref(send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING) ||
      std::strcmp(g_variant_get_string(data, nullptr), bridge::kProtocol) != 0) {
    std::fputs("[bridge] extension does not match this shell; pages get no command bridge\n",
               stderr);
    return;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
