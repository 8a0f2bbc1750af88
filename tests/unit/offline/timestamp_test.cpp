#include "offline/timestamp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "fixture.hpp"

namespace lumora::offline {
namespace {

using testing::kNewYear2025;

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> seconds;
};

TEST(Timestamp, ParseTable) {
  const ParseCase cases[] = {
      // The canonical form and the looser forms that read as the same instant.
      {"2025-01-01T00:00:00Z", kNewYear2025},
      {"2025-01-01T00:00Z", kNewYear2025},
      {"2025-01-01T00:00:00.750Z", kNewYear2025},
      {"2025-01-01T00:00:00+02:00", kNewYear2025},
      {"2025-01-01T00:00:00.5+02:00Z", kNewYear2025},
      {"2025-01-01T00:00:00", kNewYear2025},
      {" \t2025-01-01T00:00:00ZZZ\n", kNewYear2025},
      {"\xC2\xA0"
       "2025-01-01T00:00:00Z\xE3\x80\x80",
       kNewYear2025},  // NBSP, ideographic space
      {"+2025-+01-01T00:00Z", kNewYear2025},
      {"2025-01-01T+00:00Z", std::nullopt},  // the time is cut at its first "+"
      {"2025-1-1T0:0Z", kNewYear2025},
      {"2025-01-01-99T00:00:00:99Z", kNewYear2025},  // pieces past the third are ignored
      // Refused forms.
      {"2025-01-01T00:00:00-02:00", std::nullopt},  // negative offset
      {"2025-01-01", std::nullopt},                 // no time
      {"2025-01-01t00:00:00Z", std::nullopt},       // lower-case separator
      {"2025-01-01T00:00:00z", std::nullopt},
      {"2025-01-01T00", std::nullopt},
      {"2025-01-01T00:00:", std::nullopt},
      {"2025-01-01T 00:00:00Z", std::nullopt},
      {"2025-01T00:00:00Z", std::nullopt},
      {"T00:00:00Z", std::nullopt},
      {"-2025-01-01T00:00:00Z", std::nullopt},  // empty first piece
      {"", std::nullopt},
      {"ZZZ", std::nullopt},
      {"2025-0x1-01T00:00:00Z", std::nullopt},
      // Field bounds: the day is not checked against the month; second 60 rolls over.
      {"2025-02-30T00:00:00Z", 1740873600},  // 2025-03-02
      {"2025-01-01T00:00:60Z", kNewYear2025 + 60},
      {"2024-12-31T23:59:60Z", kNewYear2025},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-32T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:60:00Z", std::nullopt},
      {"2025-01-01T00:00:61Z", std::nullopt},
      // Negative time fields pass the upper bounds and count as negative.
      {"2025-01-01T-1:00:00Z", kNewYear2025 - 3600},
      {"2025-01-01T00:-30Z", kNewYear2025 - 1800},
      {"2025-01-01T00:00:-5Z", kNewYear2025 - 5},
      // Years far from today.
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"10000-01-01T00:00:00Z", 253402300800},
      // Values that do not fit in 64 bits cannot be read.
      {"292277026596-12-04T15:30:07Z", INT64_MAX},
      {"292277026596-12-04T15:30:08Z", std::nullopt},
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"9223372036854775808-01-01T00:00:00Z", std::nullopt},
      {"2025-01-01T-9223372036854775808:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.seconds) << c.text;
}

TEST(Timestamp, FormatTable) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kNewYear2025, "2025-01-01T00:00:00Z"},
      {kNewYear2025 - 1, "2024-12-31T23:59:59Z"},
      {951825600, "2000-02-29T12:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {INT64_MAX, "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_timestamp(seconds), text) << seconds;
  EXPECT_FALSE(format_timestamp(INT64_MIN).empty());
}

TEST(Timestamp, FormatReadsBack) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> any(-62167219200, 253402300799);
  for (int i = 0; i < 20000; ++i) {
    const auto s = any(rng);
    ASSERT_EQ(parse_timestamp(format_timestamp(s)), s) << format_timestamp(s);
  }
}

}  // namespace
}  // namespace lumora::offline
