// The local page origin: lumora://localhost/<path>, answered by the core's local_page hook.
#include <libsoup/soup.h>

#include "core/page_url.hpp"
#include "config/build_settings.hpp"
#include "platform/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, const LocalResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!answer.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& backend = *static_cast<Backend*>(data);
  backend.assert_ui_thread();
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& hook = backend.hooks().local_page;
  // Only the exact origin: a look-alike (user info, a port, an escaped host) is another origin,
  // which the framing rule and the access check would not know as the shell's.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !lumora::is_exact_local_address(uri) || !hook) {
    finish(request, LocalResponse{404, "text/plain; charset=utf-8", "Not found", {}});
    return;
  }
  finish(request, hook(path && *path ? path : "/"));
}

}  // namespace

void register_local_scheme(Backend& backend) {
  backend.assert_ui_thread();
  const std::string scheme(build::kLocalScheme);
  webkit_web_context_register_uri_scheme(backend.context(), scheme.c_str(), &on_request, &backend,
                                         nullptr);
  // Secure (a secure context for its pages) and CORS-enabled; deliberately not "local", which
  // stops the pages from loading their own files.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(backend.context());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lumora::platform::gtk
