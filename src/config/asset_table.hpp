// The embedded asset table: every file of dist/, Brotli-compressed at build time by
// tools/asset_compiler. The table itself is generated (lumora_assets); this header only names it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lumora::config {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html": the path under dist/ with a leading slash
  std::span<const unsigned char> brotli;  // the file, compressed
  std::size_t size = 0;                   // the file's size before compression
  // HTML only: one "'sha256-<base64>'" source per inline script element, in document order.
  std::span<const std::string_view> script_hashes;
};

// All entries, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace lumora::config
