// The build-time checks and script hashes of an embedded HTML page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tools {

// Must match the serving side (config/local_pages.hpp).
inline constexpr std::string_view kNonceAttribute = R"(nonce="__LUMORA_NONCE__")";
inline constexpr std::string_view kNonceToken = "__LUMORA_NONCE__";

// "'sha256-" + standard Base64 of the SHA-256 of `script` + "'".
std::string hash_source(std::string_view script);

// The hash source of every inline <script> (one without a src attribute), in document order, over
// the exact bytes between its tags. Fails when a <style> lacks the nonce placeholder attribute,
// when the placeholder appears anywhere but in a <style> or <script> opening tag, or when an
// element or comment is not closed. Comments are skipped.
std::expected<std::vector<std::string>, std::string> scan_html(std::string_view html);

}  // namespace lumora::tools
