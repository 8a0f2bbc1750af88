// Serving the embedded asset table at the local page origin, HTML under the content security
// policy with fresh nonces and the build-time script hashes.
//
// Page convention: every <style> element carries nonce="__LUMORA_NONCE__" (kNoncePlaceholder).
// Each placeholder is replaced by its own random number on every load, and "'nonce-<number>'" is
// added to style-src (to script-src when the element is a <script>).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/application.hpp"

namespace lumora::config {

inline constexpr std::string_view kNoncePlaceholder = "__LUMORA_NONCE__";

// The answer for a request path of the local page origin ("/", "/index.html", "/logo.png?x=1").
// "/" is the start page; a query or fragment is ignored; an unknown path is a 404 with a short text
// body. HTML pages carry their Content-Security-Policy header.
platform::LocalResponse serve_local_page(std::string_view path);

// Fills the nonce placeholders of `html` in place and returns `policy` with one nonce source per
// placeholder and the page's script hash sources added; 'unsafe-inline' stays only in a directive
// that then holds one of those.
std::string secure_page(std::string& html, std::span<const std::string_view> script_hashes,
                        std::string_view policy);

// 128 random bits from the system's generator, written as a decimal number.
std::string random_nonce();

}  // namespace lumora::config
