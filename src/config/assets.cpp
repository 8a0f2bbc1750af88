/*
 * Looks up embedded files by key, unpacks them with Brotli and picks a content type from a path's
 * extension. find_asset gives a pointer into the table, and decompress_asset turns that entry into
 * the file's bytes; content_type_for needs only the path.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace lumora::config {

const EmbeddedAsset* find_asset(std::string_view key) {
  auto assets = embedded_assets();
  // The binary search needs the table sorted by key. It finds the first key not below the one
  // asked for, so equality is still checked.
  auto it = std::ranges::lower_bound(assets, key, {}, &EmbeddedAsset::key);
  if (it == assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room in out and comes back as the bytes written.
  std::size_t size = out.size();
  // The buffer is exactly the recorded size: longer data fails as "needs more output".
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size)
    return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace lumora::config
