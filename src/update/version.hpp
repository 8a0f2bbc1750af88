// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after '-', an
// optional build after '+'. A pre-release is older than its release; the build is ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

  std::string text() const;  // the dotted form, with the pre-release, without the build
};

// nullopt when `text` is not a semantic version (no leading zeros, no empty identifiers).
std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace lumora::update
