// Looking up and unpacking the embedded asset table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.hpp"

namespace lumora::config {

// The entry for a key such as "/index.html", or nullptr.
const EmbeddedAsset* find_asset(std::string_view key);

// The entry's original bytes; nullopt when the compressed data is broken or its size is wrong.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The Content-Type for a path, chosen by its extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace lumora::config
