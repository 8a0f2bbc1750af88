// The script injected into every top-level page of every shell window: page globals, the desktop
// classes, the desktop cookie on the service's domain, and links to foreign sites routed into the
// new-window policy.
#pragma once

#include <string>
#include <string_view>

namespace lumora::shell {

// The script for these values, from one fixed template. The base address and the platform name
// (twice: the global and the "lm-" class) go in as double-quoted string literals; the service
// domain goes into the end-anchored, case-sensitive host pattern with its dots escaped.
std::string bootstrap_script(std::string_view base_url, std::string_view service_domain,
                             std::string_view platform_name);

// A double-quoted JavaScript string literal for `text`, safe inside an HTML <script> element:
// backslash and quote are escaped, as are control characters (newlines among them), U+2028 and
// U+2029 (line terminators in older engines) and "<" (as \u003c, so no "</script" or "<!--").
std::string js_string_literal(std::string_view text);

}  // namespace lumora::shell
