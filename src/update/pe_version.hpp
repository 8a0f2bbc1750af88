// The version resource of a Windows program (a PE file), read from its bytes with no Windows API,
// so the updater checks an installer's identity on any system and its tests run on Linux.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace lumora::update {

struct PeVersion {
  // VS_FIXEDFILEINFO's product version: major, minor, build, revision.
  std::array<std::uint16_t, 4> product{};
  // The first string table's entries ("ProductName", "ProductVersion", …), as UTF-8.
  std::map<std::string, std::string> strings;
};

// An error sentence for anything that is not a PE file with a readable version resource.
std::expected<PeVersion, std::string> read_pe_version(std::string_view file);

// Succeeds only for an installer whose version resource names `product` (ProductName) at exactly
// `version` (ProductVersion, and the fixed product version x.y.z.0 for a plain release).
std::expected<void, std::string> check_installer(std::string_view file, std::string_view product,
                                                 std::string_view version);

}  // namespace lumora::update
