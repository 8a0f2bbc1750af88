// Reading and writing the UTC timestamps of offline passes and queued records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::offline {

// Seconds since 1970-01-01T00:00:00Z for YYYY-MM-DDTHH:MM[:SS][.fraction|+offset][Z...],
// surrounding white space allowed. A positive offset and a fraction are ignored; fields are bounded
// above only (day 1..31 whatever the month, second up to 60, negative hours count as negative).
// nullopt when the text cannot be read or the instant does not fit in 64 bits.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// YYYY-MM-DDTHH:MM:SSZ in the proleptic Gregorian calendar, the year with at least four digits
// (a minus sign before them for years before year 0).
std::string format_timestamp(std::int64_t seconds);

}  // namespace lumora::offline
