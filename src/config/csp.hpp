// The content security policy of the embedded pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::config {

struct CspDirective {
  std::string name;                  // "script-src"
  std::vector<std::string> sources;  // "'self'", "'unsafe-inline'", ...
};
using Csp = std::vector<CspDirective>;

// The policy for a service domain, directives in their fixed order:
// "default-src 'self'; connect-src https://*.<domain> http://localhost:* http://127.0.0.1:*;
//  img-src 'self' data: https://*.<domain>; style-src 'self' 'unsafe-inline';
//  script-src 'self' 'unsafe-inline'; frame-ancestors 'self'" (on one line).
std::string content_security_policy(std::string_view service_domain);

// The policy of this build (its service domain).
const std::string& configured_content_security_policy();

// Directives split on ";", sources on white space; empty directives are dropped.
Csp parse_csp(std::string_view policy);
// Directives joined by "; ", sources by single spaces.
std::string format_csp(const Csp& policy);
// Appends a source to the named directive, adding the directive at the end when it is missing.
void add_csp_source(Csp& policy, std::string_view directive, std::string source);
// Removes 'unsafe-inline' from each directive that holds no nonce or hash: only beside one does
// a browser ignore it. A page without inline script thus gets no inline script at all.
void drop_bare_unsafe_inline(Csp& policy);

}  // namespace lumora::config
