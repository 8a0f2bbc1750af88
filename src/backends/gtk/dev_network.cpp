// Dev profile: every request goes through the stand-in's loopback CONNECT proxy, and the
// stand-in's certificate is accepted for the hosts it plays. A release build never calls this.
#include <array>
#include <cstdio>
#include <string>

#include "config/build_settings.hpp"
#include "config/dev_proxy_port.hpp"
#include "backends/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {
// The hosts the stand-in's certificate names.
constexpr std::array<const char*, 6> kStandinHosts = {"app.lumora.test",     "lumora.test",
                                                      "checkout.stripe.com", "accounts.google.com",
                                                      "www.example.org",     "example.org"};
}  // namespace

void configure_dev_network(WebKitWebContext* context) {
  {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(build::dev_proxy_port());
    const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);

    const std::string cert_path(build::kDevStandinCert);
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path.c_str(), &error);
    if (!cert) {
      std::fprintf(stderr, "[dev] stand-in certificate %s not loaded: %s\n", cert_path.c_str(),
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
    for (const char* host : kStandinHosts) {
      webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
    }
    g_object_unref(cert);
  }
}

}  // namespace lumora::platform::gtk
