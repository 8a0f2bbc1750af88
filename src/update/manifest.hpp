// The release manifest (latest.json): which release is current and where this target's package
// and its signature are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::update {

struct Release {
  std::string version;    // the dotted semantic-version form
  std::string url;        // where this target's package is
  std::string signature;  // Base64 of the whole .minisig file
};

// Reads the manifest and picks this target's member: "<target>-<kind>" for the package kind this
// build installs, else "<target>". nullopt when the release is not newer than `current`. An error
// for unreadable JSON, a missing or invalid version, an unreadable pub_date, no member for the
// target, or a member without a text signature and url.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                  std::string_view target,
                                                                  std::string_view kind,
                                                                  std::string_view current);

// Seconds since the epoch for an RFC 3339 date-time ("2026-01-05T10:00:00Z",
// "2026-01-05T10:00:00.5+01:00"); nullopt for anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace lumora::update
