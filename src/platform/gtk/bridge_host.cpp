#include "platform/gtk/bridge_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "config/build_settings.hpp"
#include "platform/gtk/drag.hpp"
#include "platform/gtk/webext/bridge_protocol.hpp"

namespace lumora::platform::gtk {
namespace {

// The extension directory: `webext` beside the running executable in a build tree, otherwise
// where the package installs it, relative to the executable. The dev profile may point
// elsewhere (tests run executables that are not the shell).
std::string extension_directory() {
  if constexpr (build::kDevProfile) {
    const char* dir = g_getenv("LUMORA_WEBEXT_DIR");
    if (dir && *dir) return dir;
  }
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  char* base = g_path_get_dirname(exe);
  std::string dir = std::string(base) + "/webext";
  if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
    dir = std::string(base) + "/" + std::string(build::kInstalledWebextDir);
  }
  g_free(base);
  g_free(exe);
  return dir;
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  webkit_web_context_set_web_extensions_directory(context, static_cast<const char*>(data));
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(bridge::kProtocol));
}

using MessageRef = std::shared_ptr<WebKitUserMessage>;

// The reply crosses to the web process only through the message's own reply channel, which
// stays safe to use after the view has gone (the answer is then simply lost).
void send_reply(WebKitUserMessage* message, bool ok, const std::string& payload) {
  GVariant* params;
  if (g_utf8_validate_len(payload.data(), payload.size(), nullptr)) {
    params = g_variant_new("(bs)", ok, payload.c_str());
  } else {
    char* text = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    params = g_variant_new("(bs)", ok, text);
    g_free(text);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(bridge::kReplyMessage, params));
}

struct OffThreadReply {
  MessageRef message;
  bool ok;
  std::string payload;
};

Responder::Sink reply_sink(WebKitUserMessage* message) {
  MessageRef ref(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);
  return [ref = std::move(ref)](bool ok, std::string payload) mutable {
    if (g_main_context_is_owner(g_main_context_default())) {
      send_reply(ref.get(), ok, payload);
      return;
    }
    // Answered from a worker: WebKit is used on the UI thread only, and the message is moved
    // along so its last reference also goes there.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* reply = static_cast<OffThreadReply*>(data);
          send_reply(reply->message.get(), reply->ok, reply->payload);
          return G_SOURCE_REMOVE;
        },
        new OffThreadReply{std::move(ref), ok, std::move(payload)},
        [](gpointer data) { delete static_cast<OffThreadReply*>(data); });
  };
}

// One view's end of the bridge, freed with the view.
struct Attachment {
  std::string label;
  const CommandHandler* handler;
};

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const auto* attachment = static_cast<const Attachment*>(data);
  if (handle_drag_message(view, attachment->label, message)) return TRUE;
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kInvokeMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kInvokeType))) return FALSE;

  const char* name = nullptr;
  const char* args = nullptr;
  const char* frame_url = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &name, &args, &frame_url, &main_frame);

  CommandCall call;
  call.name = name;
  call.caller = Caller{attachment->label, frame_url, main_frame != FALSE};
  call.respond = Responder(reply_sink(message));
  auto parsed = parse_json(args);
  if (!parsed) {
    // JSON.stringify lets lone surrogates through as escapes; the shell's reader refuses them.
    call.respond.reject("The arguments of " + call.name +
                        " cannot be read: they hold broken text.");
    return TRUE;
  }
  call.args = parsed->is_object() ? std::move(*parsed) : Json(json::object());
  if (!attachment->handler || !*attachment->handler) {
    call.respond.reject("This window does not take calls.");
    return TRUE;
  }
  try {
    (*attachment->handler)(std::move(call));
  } catch (const std::exception& e) {
    // A throwing command body is a broken invariant: stop here rather than unwind through WebKit.
    std::fprintf(stderr, "[bridge] command %s threw: %s\n", name, e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "[bridge] command %s threw\n", name);
    std::abort();
  }
  return TRUE;
}

}  // namespace

void setup_bridge(WebKitWebContext* context) {
  std::string dir = extension_directory();
  std::string module = dir + "/" + bridge::kModuleFile;
  if (dir.empty() || !g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    std::fprintf(stderr, "[bridge] page bridge module missing: %s\n", module.c_str());
  }
  g_signal_connect_data(
      context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
      g_strdup(dir.c_str()), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

void attach_bridge(WebKitWebView* view, std::string label, const CommandHandler* handler) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message),
      new Attachment{std::move(label), handler},
      [](gpointer data, GClosure*) { delete static_cast<Attachment*>(data); }, GConnectFlags(0));
}

}  // namespace lumora::platform::gtk
