/*
 * Turns a request path into an embedded asset's bytes and type and, for HTML, a policy made for
 * exactly that body. secure_page writes random numbers into the unpacked copy and the same numbers
 * into the policy, so the two must be delivered together: with a policy from another load, the
 * nonces would not match.
 */
#include "config/local_pages.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/assets.hpp"
#include "config/csp.hpp"

namespace lumora::config {

namespace {

constexpr std::string_view kNonceAttribute = R"(nonce="__LUMORA_NONCE__")";
constexpr std::string_view kNonceValueOffset = R"(nonce=")";

// Whether the tag that holds position `at` is a <script> element.
bool inside_script_tag(std::string_view html, std::size_t at) {
  // The nearest '<' at or before `at` is taken as the tag's start, so attributes ahead of the
  // nonce must hold no '<'.
  std::size_t lt = html.rfind('<', at);
  if (lt == std::string_view::npos) return false;
  std::string_view name = html.substr(lt + 1, 6);
  return name.size() == 6 &&
         std::ranges::equal(name, std::string_view("script"), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

platform::LocalResponse not_found() {
  return {.status = 404,
          .content_type = "text/plain; charset=utf-8",
          .body = "Not found",
          .headers = {}};
}

}  // namespace

std::string random_nonce() {
  [[maybe_unused]] static const int ready = sodium_init();
  std::array<unsigned char, 16> n;
  randombytes_buf(n.data(), n.size());
  // Decimal digits by repeated division of the 128-bit big-endian value by ten.
  std::string digits;
  bool more = true;
  while (more) {
    unsigned rest = 0;
    more = false;
    for (unsigned char& byte : n) {
      // rest is at most 9, so cur is at most 9 * 256 + 255 = 2559 and cur / 10 fits a byte. With
      // 1, 44 (300) as the last two bytes and zeros before, one pass leaves 0, 30 and the digit 0.
      unsigned cur = rest * 256 + byte;
      byte = static_cast<unsigned char>(cur / 10);
      rest = cur % 10;
      more = more || byte != 0;
    }
    digits.push_back(static_cast<char>('0' + rest));
  }
  // The lowest digit came first: 300 was collected as "003".
  std::ranges::reverse(digits);
  return digits;
}

std::string secure_page(std::string& html, std::span<const std::string_view> script_hashes,
                        std::string_view policy) {
  Csp csp = parse_csp(policy);
  for (std::size_t at = html.find(kNonceAttribute); at != std::string::npos;
       at = html.find(kNonceAttribute, at)) {
    std::string nonce = random_nonce();
    add_csp_source(csp, inside_script_tag(html, at) ? "script-src" : "style-src",
                   "'nonce-" + nonce + "'");
    std::size_t value = at + kNonceValueOffset.size();
    html.replace(value, kNoncePlaceholder.size(), nonce);
    // The search goes on behind the inserted number, whose length may differ from the
    // placeholder's.
    at = value + nonce.size();
  }
  for (std::string_view hash : script_hashes) add_csp_source(csp, "script-src", std::string(hash));
  // Has to follow all additions: with one style nonce and no script nonce or hash, style-src keeps
  // its 'unsafe-inline' and script-src loses it.
  drop_bare_unsafe_inline(csp);
  return format_csp(csp);
}

platform::LocalResponse serve_local_page(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string key(path);
  // The query is already cut, so "", "/" and "/?x=1" all end up as "/index.html".
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";

  const EmbeddedAsset* asset = find_asset(key);
  if (!asset) return not_found();
  std::optional<std::string> body = decompress_asset(*asset);
  if (!body) {
    // The table is produced and checked at build time; a broken entry is a broken build.
    std::fprintf(stderr, "embedded asset %s does not decompress\n", key.c_str());
    std::abort();
  }
  platform::LocalResponse response;
  // Taken from the key, not the path: "/" has no extension, "/index.html" does.
  response.content_type = std::string(content_type_for(key));
  if (is_html(response.content_type)) {
    std::string policy =
        secure_page(*body, asset->script_hashes, configured_content_security_policy());
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace lumora::config
