// The local page origin: lumora://localhost/<path>, answered by the core's local_page hook.
#include <libsoup/soup.h>

#include "config/build_settings.hpp"
#include "config/local_answer.hpp"
#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, const config::LocalAnswer& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, guint(answer.status), answer.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    } else {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Every request of the scheme is answered by the page host's one rule (the same the Windows
// backend applies): a look-alike of the local origin (user info, a port, an escaped host) is
// refused, another host is not found, and every answer says no-store and nosniff.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& backend = *static_cast<Backend*>(data);
  backend.assert_ui_thread();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  finish(request, config::answer_scheme_request(uri ? uri : "", method ? method : "GET",
                                                backend.hooks().local_page));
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
