#include "backends/gtk/bridge_host.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/build_settings.hpp"
#include "backends/gtk/drag.hpp"
#include "platform/bridge_text.hpp"
#include "platform/page_host/caller.hpp"
#include "backends/gtk/webext/bridge_protocol.hpp"

namespace lumora::platform::gtk {
namespace {

constexpr bool is_local_origin(std::string_view origin) {
  return origin.size() == build::kLocalScheme.size() + 3 + build::kLocalHost.size() &&
         origin.starts_with(build::kLocalScheme) &&
         origin.substr(build::kLocalScheme.size(), 3) == "://" &&
         origin.ends_with(build::kLocalHost);
}
static_assert(is_local_origin(bridge::kLocalOrigin),
              "the extension's local origin must be the build's local scheme and host");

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

// The payload and a closing NUL in a memory file that no one can change any more, or -1 (the
// reply then goes the usual way).
int sealed_copy(const std::string& payload) {
  const int fd = memfd_create("lumora-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::string_view rest(payload.c_str(), payload.size() + 1);  // with the closing NUL
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The reply crosses to the web process only through the message's own reply channel, which
// stays safe to use after the view has gone (the answer is then simply lost). A reply can be a
// few megabytes (the offline queue): the variant takes the text over instead of copying it.
void send_reply(WebKitUserMessage* message, bool ok, std::string payload) {
  if (!g_utf8_validate_len(payload.data(), payload.size(), nullptr)) {
    char* text = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    payload = text;
    g_free(text);
  }
  GUnixFDList* shared = nullptr;
  if (payload.size() >= bridge::kSharedReplyFrom) {
    if (const int fd = sealed_copy(payload); fd >= 0) {
      shared = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      payload.clear();
    }
  }
  auto* owned = new std::string(std::move(payload));
  GVariant* parts[] = {
      g_variant_new_boolean(ok),
      g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                              [](gpointer text) { delete static_cast<std::string*>(text); },
                              owned),
  };
  GVariant* params = g_variant_new_tuple(parts, 2);
  webkit_user_message_send_reply(
      message, shared ? webkit_user_message_new_with_fd_list(bridge::kReplyMessage, params, shared)
                      : webkit_user_message_new(bridge::kReplyMessage, params));
  if (shared) g_object_unref(shared);
}

// Holds the message for a reply made off the UI thread. Its last reference is dropped on the UI
// thread; a reply posted after the loop has ended is freed on the replying thread, where the
// message is left alone (the process is ending).
struct HeldMessage {
  MessageRef message;
  std::shared_ptr<UiQueue> ui;
  HeldMessage(MessageRef m, std::shared_ptr<UiQueue> q) : message(std::move(m)), ui(std::move(q)) {}
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ~HeldMessage() {
    if (!ui->on_ui_thread()) new MessageRef(std::move(message));  // deliberately kept
  }
};

Responder::Sink reply_sink(WebKitUserMessage* message, std::shared_ptr<UiQueue> ui) {
  MessageRef ref(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);
  return [ref = std::move(ref), ui = std::move(ui)](bool ok, std::string payload) mutable {
    if (ui->on_ui_thread()) {
      send_reply(ref.get(), ok, std::move(payload));
      return;
    }
    // Answered from a worker: WebKit is used on the UI thread only.
    auto held = std::make_shared<HeldMessage>(std::move(ref), ui);
    ui->post([held, ok, payload = std::move(payload)]() mutable {
      send_reply(held->message.get(), ok, std::move(payload));
    });
  };
}

// One view's end of the bridge, freed with the view.
struct Attachment {
  std::string label;
  const AppHooks* hooks;
  std::shared_ptr<UiQueue> ui;
  // The view's top document as this process saw it committed; "" before the first commit.
  std::string committed;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  static_cast<Attachment*>(data)->committed = committed_address(view);
}

// The web process is not taken at its word: a renderer taken over by any page it hosts (third-
// party frames included) could claim any address. The page host's rule decides what its claim is
// worth against the document this process saw committed in the view.
std::expected<Caller, page_host::Refusal> believed_caller(const Attachment& attachment,
                                                          std::string_view command,
                                                          std::string_view claimed, bool top) {
  return page_host::caller_for(attachment.label, {.command = command,
                                                  .address = claimed,
                                                  .top = top,
                                                  .committed_top = attachment.committed});
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const auto* attachment = static_cast<const Attachment*>(data);
  // A press in a drag region is a top document's claim too.
  const DragHook believed = [attachment](const Caller& claimed, unsigned clicks) {
    const auto& decide = attachment->hooks->on_drag_region;
    if (!decide) return DragAction::None;
    auto caller = believed_caller(*attachment, "", claimed.frame_url, true);
    return caller ? decide(*caller, clicks) : DragAction::None;
  };
  if (handle_drag_message(view, attachment->label, message, believed)) return TRUE;
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kInvokeMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kInvokeType))) return FALSE;

  const char* name = nullptr;
  const char* args = nullptr;
  const char* frame_url = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get(params, "(&s&s&sb)", &name, &args, &frame_url, &main_frame);

  // The arguments are carried as sent; the core reads them and answers.
  auto caller = believed_caller(*attachment, name, frame_url, main_frame != FALSE);
  Responder respond(reply_sink(message, attachment->ui));
  if (!caller) {
    // The reply reaches only the document that sent the message: it is told, in the access
    // check's words, whatever the refusal.
    respond.reject(std::move(caller.error().sentence));
    return TRUE;
  }
  PageCall call{name, args, std::move(*caller), std::move(respond)};
  const auto& handler = attachment->hooks->on_page_call;
  if (!handler) {
    call.respond.reject(std::string(bridge_text::kNoBridge));
    return TRUE;
  }
  try {
    handler(std::move(call));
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

std::string committed_address(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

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

void attach_bridge(WebKitWebView* view, std::string label, const AppHooks& hooks,
                   std::shared_ptr<UiQueue> ui) {
  auto* attachment = new Attachment{std::move(label), &hooks, std::move(ui), {}};
  // The attachment rides on the first connection; the second borrows it (both go with the view).
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_user_message), attachment,
      [](gpointer data, GClosure*) { delete static_cast<Attachment*>(data); }, GConnectFlags(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), attachment);
}

}  // namespace lumora::platform::gtk
